#include "index/folder.h"

#include <algorithm>

#include "base/base64.h"
#include "base/file.h"
#include "pcp/digest.h"

namespace veltrane::index {

namespace {

// The part of a root that its file id fixes: 20 bytes are 26 whole characters.
constexpr size_t kRootKey = 26;
std::string_view rootKey(std::string_view root) {
  return root.substr(0, kRootKey);
}

std::vector<Record> byPath(std::vector<Record> v) {
  std::sort(v.begin(), v.end(), [](const Record& a, const Record& b) { return a.Path < b.Path; });
  return v;
}

}  // namespace

Folder::Folder(std::string file, std::string id, std::string name) : file_(std::move(file)) {
  data_.ID = std::move(id);
  data_.Name = std::move(name);
}

base::Result<std::shared_ptr<Folder>> Folder::Open(std::string file, std::string id,
                                                   std::string name) {
  auto f = std::make_shared<Folder>(std::move(file), std::move(id), std::move(name));
  auto text = base::ReadFile(f->file_);
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return f;
    return std::unexpected(text.error());
  }
  IndexData d;
  d.ID = f->data_.ID;
  d.Name = f->data_.Name;
  if (auto s = DecodeIndex(*text, d); !s) return std::unexpected(s.error().Wrap(f->file_));
  // No record may carry a sequence number the folder would hand out again.
  for (const auto& [path, rec] : d.Records) d.Seq = std::max(d.Seq, rec.Seq);
  f->data_ = std::move(d);
  f->rebuildIndexesLocked();  // not shared yet: no lock needed
  return f;
}

base::Status Folder::Save() const {
  std::lock_guard save(save_mu_);
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    EncodeIndex(bytes, data_);
  }
  std::string dir(base::DirName(file_));
  if (auto s = base::MkdirAll(dir, 0700); !s) return s;
  return base::WriteFileAtomic(file_, bytes, 0600);
}

void Folder::indexLocked(RecordMap::iterator it) {
  const Record& r = it->second;
  bySeq_.emplace(r.Seq, it->first);
  if (!r.Deleted) {
    live_++;
    if (!r.Root.empty()) byRoot_.emplace(rootKey(r.Root), it->first);
  }
}

void Folder::unindexLocked(RecordMap::iterator it) {
  const Record& r = it->second;
  auto [lo, hi] = bySeq_.equal_range(r.Seq);
  for (auto s = lo; s != hi; ++s) {
    if (s->second.data() == it->first.data()) {
      bySeq_.erase(s);
      break;
    }
  }
  if (!r.Deleted) {
    live_--;
    if (!r.Root.empty()) {
      auto [lo, hi] = byRoot_.equal_range(rootKey(r.Root));
      for (auto p = lo; p != hi; ++p) {
        if (p->second.data() == it->first.data()) {
          byRoot_.erase(p);
          break;
        }
      }
    }
  }
}

void Folder::rebuildIndexesLocked() {
  bySeq_.clear();
  byRoot_.clear();
  byRoot_.reserve(data_.Records.size());
  live_ = 0;
  for (auto it = data_.Records.begin(); it != data_.Records.end(); ++it) indexLocked(it);
}

const Record* Folder::liveLocked(std::string_view path) const {
  auto it = data_.Records.find(path);
  if (it == data_.Records.end() || it->second.Deleted) return nullptr;
  return &it->second;
}

std::optional<Record> Folder::Get(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = data_.Records.find(path);
  if (it == data_.Records.end()) return std::nullopt;
  return it->second;
}

Record Folder::Put(const Entry& entry, int64_t local_mtime) {
  std::lock_guard lock(mu_);
  return putLocked(entry, local_mtime);
}

Record Folder::putLocked(const Entry& entry, int64_t local_mtime) {
  data_.Seq++;
  auto it = data_.Records.find(entry.Path);
  if (it != data_.Records.end()) {
    unindexLocked(it);
  } else {
    it = data_.Records.emplace(entry.Path, Record{}).first;
  }
  Record& r = it->second;
  static_cast<Entry&>(r) = entry;
  r.Seq = data_.Seq;
  r.LocalMtime = local_mtime;
  indexLocked(it);
  return r;
}

std::pair<std::vector<Entry>, uint64_t> Folder::Since(uint64_t seq) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (auto it = bySeq_.upper_bound(seq); it != bySeq_.end(); ++it) {
    out.push_back(data_.Records.find(it->second)->second);
  }
  return {std::move(out), data_.Seq};
}

uint64_t Folder::Seq() const {
  std::lock_guard lock(mu_);
  return data_.Seq;
}

std::vector<Record> Folder::All() const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  out.reserve(data_.Records.size());
  for (const auto& [path, r] : data_.Records) out.push_back(r);
  return out;
}

size_t Folder::LiveCount() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t Folder::Size() const {
  std::lock_guard lock(mu_);
  return data_.Records.size();
}

std::vector<Record> Folder::FindByRoot(std::string_view root) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  auto [lo, hi] = byRoot_.equal_range(rootKey(root));
  for (auto it = lo; it != hi; ++it) {
    const Record& r = data_.Records.find(it->second)->second;
    if (r.Root == root) out.push_back(r);
  }
  return byPath(std::move(out));
}

std::vector<Record> Folder::FindByFileID(std::string_view file_id) const {
  if (file_id.size() != pcp::kFileIDSize || file_id[0] != 's') return {};
  std::string raw(20, '\0');
  for (size_t i = 0; i < 20; i++) {
    int v = 0;
    for (char c : file_id.substr(1 + 2 * i, 2)) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return {};
      v = v * 16 + d;
    }
    raw[i] = static_cast<char>(v);
  }
  std::string key = base::RawUrlEncode(raw).substr(0, kRootKey);

  std::lock_guard lock(mu_);
  std::vector<Record> out;
  auto [lo, hi] = byRoot_.equal_range(key);
  for (auto it = lo; it != hi; ++it) {
    const Record& r = data_.Records.find(it->second)->second;
    if (pcp::FileID(r.Root) == file_id) out.push_back(r);
  }
  return byPath(std::move(out));
}

uint64_t Folder::SeenFrom(std::string_view device) const {
  std::lock_guard lock(mu_);
  auto it = data_.Seen.find(device);
  return it == data_.Seen.end() ? 0 : it->second;
}

void Folder::MarkSeen(std::string_view device, uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = data_.Seen.find(device);
  if (it == data_.Seen.end()) {
    data_.Seen.emplace(std::string(device), seq);
  } else if (seq > it->second) {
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
  for (auto it = data_.Records.begin(); it != data_.Records.end();) {
    if (only_->contains(it->first)) {
      ++it;
      continue;
    }
    unindexLocked(it);
    it = data_.Records.erase(it);
  }
}

bool Folder::Allowed(std::string_view path) const {
  std::lock_guard lock(mu_);
  return !only_ || only_->contains(path);
}

void Folder::Allow(std::string_view path) {
  std::lock_guard lock(mu_);
  if (only_) only_->emplace(path);
}

std::optional<std::vector<std::string>> Folder::limited() const {
  std::lock_guard lock(mu_);
  if (!only_) return std::nullopt;
  return std::vector<std::string>(only_->begin(), only_->end());
}

void Folder::SendOnly(bool on) {
  std::lock_guard lock(mu_);
  sendOnly_ = on;
}

bool Folder::isSendOnly() const {
  std::lock_guard lock(mu_);
  return sendOnly_;
}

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

bool Folder::isBusy(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = busy_.find(path);
  return it != busy_.end() && it->second > 0;
}

std::vector<index::Incoming> Folder::Incoming() const {
  std::lock_guard lock(mu_);
  std::vector<index::Incoming> out;
  for (const auto& [path, o] : observed_) {
    if (o.size >= 0) out.push_back({path, o.size});
  }
  return out;
}

bool Folder::settledLocked(std::string_view path, int64_t size, int64_t mtime, int64_t now,
                           int64_t settle) {
  auto it = observed_.find(path);
  if (it != observed_.end() && it->second.size == size && it->second.mtime == mtime) {
    return now - it->second.since >= settle;
  }
  Observation o{size, mtime, now};
  if (it != observed_.end()) {
    it->second = o;
  } else {
    observed_.emplace(std::string(path), o);
  }
  return settle <= 0;
}

}  // namespace veltrane::index
