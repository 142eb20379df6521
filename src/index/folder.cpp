#include "index/folder.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/crc32c.h"
#include "base/file.h"
#include "base/json.h"
#include "index/version.h"
#include "pcp/digest.h"

namespace veltrane::index {

namespace {

// The part of a root that its file id fixes: 20 bytes are 26 whole characters.
constexpr size_t kRootKey = 26;
uint64_t RootKey(std::string_view root) {
  return std::hash<std::string_view>{}(root.substr(0, kRootKey));
}

// How far ahead of the number in hand the reservation mark is set: one flushed
// write per this many new numbers at most (and one after each save).
constexpr uint64_t kReserveBlock = 4096;

// The index file's name with ".json" replaced by suffix.
std::string BesideIndex(std::string_view indexFile, std::string_view suffix) {
  std::string out(indexFile);
  if (out.ends_with(".json")) out.resize(out.size() - 5);
  return out + std::string(suffix);
}

// A snapshot is written in place of a journal batch once the journal would pass
// half the snapshot's size (and this floor, below which snapshots cost little):
// a save then writes at most about three times what changed, and an open replays
// at most half a snapshot.
constexpr uint64_t kJournalFloor = 64 << 10;
// What one record is taken to add to the journal, to judge a batch before it is made.
constexpr uint64_t kRecordEstimate = 256;

struct Reservation {
  uint64_t Mark = 0;
  uint64_t Floor = 0;
};

// The reservation file: {"reserved":mark,"floor":floor}; none is all zero.
base::Result<Reservation> ReadReservation(const std::string& file) {
  auto text = base::ReadFile(file);
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return Reservation{};
    return base::Fail(text.error());
  }
  auto j = base::ParseJson(*text);
  if (!j) return base::Fail(j.error().Wrap(file));
  Reservation r;
  if (auto s = base::ExpectObject(*j, "reservation"); !s) return base::Fail(s.error().Wrap(file));
  if (auto s = base::ReadField(*j, "reserved", r.Mark); !s) return base::Fail(s.error().Wrap(file));
  if (auto s = base::ReadField(*j, "floor", r.Floor); !s) return base::Fail(s.error().Wrap(file));
  return r;
}

std::vector<Record> ByPath(std::vector<Record> v) {
  std::sort(v.begin(), v.end(), [](const Record& a, const Record& b) { return a.Path < b.Path; });
  return v;
}

}  // namespace

// Map nodes do not move, so the returned pointer stays valid until the count reaches zero. Three
// records with the same author share one string with count 3, and each needs its own Release.
template <typename T>
const T* Folder::Shared<T>::Hold(const T& v) {
  auto it = held_.find(v);
  if (it == held_.end()) it = held_.emplace(v, 0).first;
  it->second++;
  return &it->first;
}

// Null is accepted because a record without an odd root has no such pointer. The last release
// destroys the value v points to, so v must not be used afterwards.
template <typename T>
void Folder::Shared<T>::Release(const T* v) {
  if (!v) return;
  auto it = held_.find(*v);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

std::string_view Folder::Stored::Root() const {
  if (HasRoot) return {InlineRoot.data(), InlineRoot.size()};
  return OddRoot ? std::string_view(*OddRoot) : std::string_view();
}

Folder::Folder(std::string file, std::string id, std::string name)
    : file_(std::move(file)),
      id_(std::move(id)),
      name_(std::move(name)),
      seqFile_(BesideIndex(file_, ".seq")),
      journalFile_(BesideIndex(file_, ".journal")) {}

base::Result<std::shared_ptr<Folder>> Folder::Open(std::string file, std::string id,
                                                   std::string name) {
  auto f = std::make_shared<Folder>(std::move(file), std::move(id), std::move(name));
  auto res = ReadReservation(f->seqFile_);
  if (!res) return base::Fail(res.error());
  f->reserved_ = res->Mark;
  f->floor_ = res->Floor;
  auto text = base::ReadFile(f->file_);
  if (!text) {
    if (!text.error().Is(base::ErrorKind::kNotFound)) return base::Fail(text.error());
    f->goOnAfterReservationLocked();
    return f;
  }
  // Records go straight into the folder's own form.
  IndexData d;
  d.ID = f->id_;
  d.Name = f->name_;
  RecordSink sink = [&f](Record&& r) { f->loadLocked(r); };
  if (auto s = DecodeIndex(*text, d, &sink); !s) return base::Fail(s.error().Wrap(f->file_));
  const SnapshotMark mark = MarkOf(*text);
  text->clear();
  text->shrink_to_fit();
  f->id_ = std::move(d.ID);
  f->name_ = std::move(d.Name);
  f->seq_ = std::max(f->seq_, d.Seq);
  f->seen_ = std::move(d.Seen);
  if (auto s = f->replayJournalLocked(mark); !s) return base::Fail(s.error());
  f->savedSeq_ = f->seq_;
  f->savedSeen_ = f->seen_;
  f->goOnAfterReservationLocked();
  f->rebuildIndexesLocked();  // not shared yet: no lock needed
  return f;
}

void Folder::loadLocked(const Record& r) {
  auto it = records_.lower_bound(r.Path);
  if (it != records_.end() && std::string_view(it->first) == r.Path) {
    releaseLocked(it->second);
    it->second = Stored{};
  } else {
    it = records_.emplace_hint(it, r.Path, Stored{});
  }
  Stored& s = it->second;
  storeLocked(s, r);
  s.Seq = r.Seq;
  s.LocalMtime = r.LocalMtime;
  // No record may carry a sequence number the folder would hand out again.
  seq_ = std::max(seq_, r.Seq);
}

base::Status Folder::replayJournalLocked(const SnapshotMark& mark) {
  snapshotSize_ = mark.Size;
  auto j = ReadJournal(journalFile_, mark);
  if (!j) return base::Fail(j.error().Wrap(journalFile_));
  // A journal that names another snapshot is older than the file: the next save
  // writes a snapshot and starts it afresh.
  if (!j->Matches) return base::Ok();
  for (const auto& r : j->Records) loadLocked(r);
  if (j->HasBatch) {
    seq_ = std::max(seq_, j->Seq);
    seen_ = std::move(j->Seen);
  }
  journalHolds_ = j->HasBatch || j->Refused > 0;
  // Frames refused alone stay in the file until a snapshot rewrites it.
  snapshotDue_ = j->Refused > 0;
  if (auto w = JournalWriter::Resume(journalFile_, *j)) journal_ = std::move(*w);
  return base::Ok();
}

void Folder::goOnAfterReservationLocked() {
  // A mark above every number the file holds: numbers up to it may have reached
  // other devices with changes this index lost. Go on above them, and keep
  // counters bumped here above them for good.
  if (reserved_ > seq_) {
    seq_ = reserved_;
    floor_ = std::max(floor_, reserved_);
    floorUnsaved_ = true;
  }
}

base::Status Folder::writeReservationLocked(uint64_t mark) const {
  std::string text =
      "{\"reserved\":" + std::to_string(mark) + ",\"floor\":" + std::to_string(floor_) + "}";
  if (auto s = base::MkdirAll(std::string(base::DirName(seqFile_)), 0700); !s) {
    return base::Fail(s.error());
  }
  return base::WriteFileAtomic(seqFile_, text, 0600, true);
}

void Folder::reserveLocked(uint64_t n) const {
  if (n <= reserved_) return;
  uint64_t mark = n + std::min(kReserveBlock, UINT64_MAX - n);
  // A failed write is tried again with the next number: the numbers in between
  // are not covered, and a member that merged them notices when they go back.
  if (writeReservationLocked(mark)) {
    reserved_ = mark;
    floorUnsaved_ = false;
  }
}

std::optional<Version> Folder::bumpLocked(const Version* v, std::string_view device) {
  Version out = v ? *v : Version{};
  uint64_t& n = out[std::string(device)];
  uint64_t next = std::max(n, floor_);
  if (next >= kMaxCounter) return std::nullopt;
  n = next + 1;
  reserveLocked(n);
  return out;
}

base::Status Folder::Save() const {
  return save(false);
}

base::Status Folder::SaveSnapshot() const {
  return save(true);
}

base::Status Folder::save(bool snapshot) const {
  std::lock_guard save(saveMu_);
  bool whole = false;
  {
    std::lock_guard lock(mu_);
    const bool pending = !unsaved_.empty() || seq_ != savedSeq_ || seen_ != savedSeen_;
    if (snapshot && !pending && !journalHolds_ && !snapshotDue_) return base::Ok();
    const uint64_t limit = std::max(kJournalFloor, snapshotSize_ / 2);
    whole = snapshotDue_ || !journal_.IsOpen() ||
            journal_.Size() + unsaved_.size() * kRecordEstimate > limit ||
            (snapshot && (pending || journalHolds_));
  }
  auto saved = whole ? writeSnapshot() : appendJournal();
  if (!saved) return base::Fail(saved.error());
  // Everything handed out up to the saved number is on disk now; unless more came
  // since, the mark comes down to it, and the next open knows the run ended saved.
  std::lock_guard lock(mu_);
  if (seq_ != *saved || (reserved_ <= *saved && !floorUnsaved_)) return base::Ok();
  if (auto s = writeReservationLocked(*saved); !s) return s;
  reserved_ = *saved;
  floorUnsaved_ = false;
  return base::Ok();
}

base::Result<uint64_t> Folder::writeSnapshot() const {
  std::string dir(base::DirName(file_));
  if (auto s = base::MkdirAll(dir, 0700); !s) return base::Fail(s.error());
  base::AtomicFile out;
  if (auto s = out.Open(file_, 0600); !s) return base::Fail(s.error());
  // Written in slices: a large index never sits in memory a second time as text.
  constexpr size_t kSlice = 256 << 10;
  std::string buf;
  buf.reserve(kSlice + 4096);
  SnapshotMark mark;
  auto write = [&]() -> base::Status {
    mark.Size += buf.size();
    mark.Crc = base::Crc32c(buf, mark.Crc);
    auto s = out.Write(buf);
    buf.clear();
    return s;
  };
  uint64_t saved = 0;
  std::map<std::string, uint64_t, std::less<>> seen;
  std::set<std::string, std::less<>> taken;
  bool wasDue = false;
  base::Status s;
  {
    std::lock_guard lock(mu_);
    saved = seq_;
    seen = seen_;
    taken.swap(unsaved_);
    wasDue = std::exchange(snapshotDue_, false);
    AppendIndexHead(buf, id_, name_, seq_);
    bool first = true;
    for (auto it = records_.begin(); it != records_.end() && s; ++it) {
      AppendIndexRecord(buf, first, recordLocked(it));
      first = false;
      if (buf.size() >= kSlice) s = write();
    }
    AppendIndexTail(buf, seen_);
  }
  if (s) s = write();
  // Flushed before the journal that names it replaces the old one.
  if (s) s = out.Commit(true);
  if (!s) {
    std::lock_guard lock(mu_);
    unsaved_.merge(taken);
    snapshotDue_ = snapshotDue_ || wasDue;
    return base::Fail(s.error());
  }
  {
    std::lock_guard lock(mu_);
    savedSeq_ = saved;
    savedSeen_ = std::move(seen);
  }
  // The old journal names the old snapshot and no longer counts; a new one that
  // cannot be started leaves the next save to write a snapshot again.
  snapshotSize_ = mark.Size;
  journalHolds_ = false;
  auto w = JournalWriter::Create(journalFile_, mark);
  journal_ = w ? std::move(*w) : JournalWriter{};
  return saved;
}

base::Result<uint64_t> Folder::appendJournal() const {
  JournalBatch batch;
  std::set<std::string, std::less<>> taken;
  {
    std::lock_guard lock(mu_);
    if (unsaved_.empty() && seq_ == savedSeq_ && seen_ == savedSeen_) return seq_;
    taken.swap(unsaved_);
    batch.Records.reserve(taken.size());
    for (const auto& path : taken) {
      // Only a limit removes records, and it has a snapshot written instead.
      if (auto it = records_.find(path); it != records_.end()) {
        batch.Records.push_back(recordLocked(it));
      }
    }
    batch.Seq = seq_;
    batch.Seen = seen_;
  }
  if (auto s = journal_.Append(batch); !s) {
    std::lock_guard lock(mu_);
    unsaved_.merge(taken);
    return base::Fail(s.error());
  }
  journalHolds_ = true;
  std::lock_guard lock(mu_);
  savedSeq_ = batch.Seq;
  savedSeen_ = std::move(batch.Seen);
  return batch.Seq;
}

void Folder::storeLocked(Stored& s, const Entry& e) {
  s.Size = e.Size;
  s.Mtime = e.Mtime;
  s.PieceSize = e.PieceSize;
  s.Deleted = e.Deleted;
  s.Mode = static_cast<uint16_t>(e.Mode & kModeBits);
  s.Version = versions_.Hold(e.Version);
  s.By = texts_.Hold(e.By);
  s.HasRoot = e.Root.size() == s.InlineRoot.size();
  if (s.HasRoot) {
    std::copy(e.Root.begin(), e.Root.end(), s.InlineRoot.begin());
  } else if (!e.Root.empty()) {
    s.OddRoot = texts_.Hold(e.Root);
  }
}

void Folder::releaseLocked(const Stored& s) {
  versions_.Release(s.Version);
  texts_.Release(s.By);
  texts_.Release(s.OddRoot);
}

Record Folder::recordLocked(RecordMap::const_iterator it) const {
  const Stored& s = it->second;
  Record r;
  r.Path = it->first;
  r.Size = s.Size;
  r.Mtime = s.Mtime;
  r.Root = s.Root();
  r.PieceSize = s.PieceSize;
  r.Deleted = s.Deleted;
  r.Mode = s.Mode;
  if (s.Version) r.Version = *s.Version;
  if (s.By) r.By = *s.By;
  r.Seq = s.Seq;
  r.LocalMtime = s.LocalMtime;
  return r;
}

void Folder::indexLocked(RecordMap::iterator it) {
  const Stored& s = it->second;
  bySeq_.emplace_back(s.Seq, it);
  if (!s.Deleted) {
    live_++;
    if (auto root = s.Root(); !root.empty()) byRoot_.emplace(RootKey(root), it);
  }
}

void Folder::unindexLocked(RecordMap::iterator it) {
  const Stored& s = it->second;
  staleSeq_++;  // its bySeq_ entry no longer matches once the record is stored again
  if (!s.Deleted) {
    live_--;
    if (auto root = s.Root(); !root.empty()) {
      auto [lo, hi] = byRoot_.equal_range(RootKey(root));
      for (auto p = lo; p != hi; ++p) {
        if (p->second == it) {
          byRoot_.erase(p);
          break;
        }
      }
    }
  }
}

void Folder::rebuildIndexesLocked() {
  bySeq_.clear();
  staleSeq_ = 0;
  byRoot_.clear();
  bySeq_.reserve(records_.size());
  byRoot_.reserve(records_.size());
  live_ = 0;
  for (auto it = records_.begin(); it != records_.end(); ++it) indexLocked(it);
  // The loop above visits records in path order, while Since needs a binary search by number.
  std::sort(bySeq_.begin(), bySeq_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

void Folder::compactSeqLocked() {
  if (staleSeq_ < 1024 || staleSeq_ < bySeq_.size() / 2) return;
  std::erase_if(bySeq_, [](const auto& e) { return e.second->second.Seq != e.first; });
  bySeq_.shrink_to_fit();
  staleSeq_ = 0;
}

const Folder::Stored* Folder::liveLocked(std::string_view path) const {
  auto it = records_.find(path);
  if (it == records_.end() || it->second.Deleted) return nullptr;
  return &it->second;
}

std::optional<Record> Folder::Get(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(path);
  if (it == records_.end()) return std::nullopt;
  return recordLocked(it);
}

Record Folder::Put(const Entry& entry, int64_t localMtime) {
  std::lock_guard lock(mu_);
  return putLocked(entry, localMtime);
}

Record Folder::putLocked(const Entry& entry, int64_t localMtime) {
  seq_++;
  reserveLocked(seq_);
  auto it = records_.find(entry.Path);
  if (it != records_.end()) {
    unindexLocked(it);
    releaseLocked(it->second);
    it->second = Stored{};
  } else {
    it = records_.emplace(entry.Path, Stored{}).first;
  }
  Stored& s = it->second;
  storeLocked(s, entry);
  s.Seq = seq_;
  s.LocalMtime = localMtime;
  unsaved_.insert(entry.Path);
  indexLocked(it);
  compactSeqLocked();
  return recordLocked(it);
}

std::pair<std::vector<Entry>, uint64_t> Folder::Since(uint64_t seq) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  auto from = std::upper_bound(bySeq_.begin(), bySeq_.end(), seq,
                               [](uint64_t v, const auto& e) { return v < e.first; });
  for (auto it = from; it != bySeq_.end(); ++it) {
    if (it->second->second.Seq != it->first) continue;  // stored again since
    out.push_back(recordLocked(it->second));
  }
  return {std::move(out), seq_};
}

Folder::SincePart Folder::SinceAtMost(uint64_t seq, size_t limit) const {
  std::lock_guard lock(mu_);
  SincePart out;
  out.Last = seq;
  out.Seq = seq_;
  auto it = std::upper_bound(bySeq_.begin(), bySeq_.end(), seq,
                             [](uint64_t v, const auto& e) { return v < e.first; });
  for (; it != bySeq_.end(); ++it) {
    if (it->second->second.Seq != it->first) continue;  // stored again since
    if (out.Entries.size() == limit) {
      out.End = false;
      break;
    }
    out.Entries.push_back(recordLocked(it->second));
    out.Last = it->first;
  }
  return out;
}

uint64_t Folder::Seq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

std::vector<Record> Folder::All() const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  out.reserve(records_.size());
  for (auto it = records_.begin(); it != records_.end(); ++it) out.push_back(recordLocked(it));
  return out;
}

size_t Folder::LiveCount() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t Folder::Size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::vector<Record> Folder::FindByRoot(std::string_view root) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  auto [lo, hi] = byRoot_.equal_range(RootKey(root));
  for (auto it = lo; it != hi; ++it) {
    if (it->second->second.Root() == root) out.push_back(recordLocked(it->second));
  }
  return ByPath(std::move(out));
}

std::vector<Record> Folder::FindByFileID(std::string_view fileID) const {
  if (fileID.size() != pcp::kFileIDSize || fileID[0] != 's') return {};
  std::string raw(20, '\0');
  for (size_t i = 0; i < 20; i++) {
    int v = 0;
    for (char c : fileID.substr(1 + 2 * i, 2)) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return {};
      v = v * 16 + d;
    }
    raw[i] = static_cast<char>(v);
  }
  std::string key = base::RawUrlEncode(raw).substr(0, kRootKey);

  std::lock_guard lock(mu_);
  std::vector<Record> out;
  auto [lo, hi] = byRoot_.equal_range(RootKey(key));
  for (auto it = lo; it != hi; ++it) {
    if (pcp::FileID(it->second->second.Root()) == fileID) out.push_back(recordLocked(it->second));
  }
  return ByPath(std::move(out));
}

uint64_t Folder::SeenFrom(std::string_view device) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(device);
  return it == seen_.end() ? 0 : it->second;
}

void Folder::MarkSeen(std::string_view device, uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(device);
  if (it == seen_.end()) {
    seen_.emplace(std::string(device), seq);
  } else if (seq > it->second) {
    it->second = seq;
  }
}

void Folder::SetSeen(std::string_view device, uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(device);
  if (it == seen_.end()) {
    seen_.emplace(std::string(device), seq);
  } else {
    it->second = seq;
  }
}

void Folder::Limit(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(mu_);
  if (!paths) {
    only_.reset();
    return;
  }
  only_.emplace(paths->begin(), paths->end());
  bool removed = false;
  for (auto it = records_.begin(); it != records_.end();) {
    if (only_->contains(std::string_view(it->first))) {
      ++it;
      continue;
    }
    releaseLocked(it->second);
    if (auto u = unsaved_.find(std::string_view(it->first)); u != unsaved_.end()) unsaved_.erase(u);
    it = records_.erase(it);
    removed = true;
  }
  snapshotDue_ = snapshotDue_ || removed;
  if (removed) rebuildIndexesLocked();  // the lookups pointed into removed records
}

bool Folder::Allowed(std::string_view path) const {
  std::lock_guard lock(mu_);
  return !only_ || only_->contains(path);
}

void Folder::Allow(std::string_view path) {
  std::lock_guard lock(mu_);
  // Without a limit nothing may be created here, since a new set would shut out every other path.
  if (only_) only_->emplace(path);
}

std::optional<std::vector<std::string>> Folder::Limited() const {
  std::lock_guard lock(mu_);
  if (!only_) return std::nullopt;
  return std::vector<std::string>(only_->begin(), only_->end());
}

void Folder::SendOnly(bool on) {
  std::lock_guard lock(mu_);
  sendOnly_ = on;
}

bool Folder::IsSendOnly() const {
  std::lock_guard lock(mu_);
  return sendOnly_;
}

// Marks nest: after two calls with on and one without, the path is still busy. Clearing an
// unmarked path does nothing.
void Folder::SetBusy(std::string_view path, bool on) {
  std::lock_guard lock(mu_);
  auto it = busy_.find(path);
  if (on) {
    if (it == busy_.end()) {
      busy_.emplace(std::string(path), 1);
    } else {
      it->second++;
    }
  } else if (it != busy_.end()) {
    if (it->second < 2) {
      busy_.erase(it);
    } else {
      it->second--;
    }
  }
}

bool Folder::IsBusy(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = busy_.find(path);
  return it != busy_.end() && it->second > 0;
}

std::vector<index::Incoming> Folder::Incoming() const {
  std::lock_guard lock(mu_);
  std::vector<index::Incoming> out;
  for (const auto& [path, o] : observed_) {
    if (o.Size >= 0) out.push_back({path, o.Size});
  }
  return out;
}

bool Folder::settledLocked(std::string_view path, int64_t size, int64_t mtime, int64_t now,
                           int64_t settle) {
  auto it = observed_.find(path);
  if (it != observed_.end() && it->second.Size == size && it->second.Mtime == mtime) {
    return now - it->second.Since >= settle;
  }
  Observation o{size, mtime, now, nullptr};
  if (it != observed_.end()) {
    it->second = o;
  } else {
    observed_.emplace(std::string(path), o);
  }
  return settle <= 0;
}

}  // namespace veltrane::index
