#include "engine/cloud_mirror.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/task_set.h"
#include "engine/folder_name.h"
#include "pcp/digest.h"

namespace veltrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr auto kPassEvery = 5min;
constexpr auto kBurst = 2s;
constexpr auto kCheckedFor = 10min;
constexpr auto kSaveEvery = 1s;

base::Error ChangedMeanwhile() {
  return base::Error("the file changed meanwhile", base::ErrorKind::kChanged);
}

}  // namespace

CloudMirror::CloudMirror(std::shared_ptr<bucket::Client> client, bool upload, Hooks hooks)
    : client_(std::move(client)), upload_(upload), hooks_(std::move(hooks)) {
  loadHanded();
}

int64_t CloudMirror::now() const {
  return hooks_.Now ? hooks_.Now() : base::NowMillis();
}

std::string CloudMirror::mailboxFile() const {
  return hooks_.StateDir.empty() ? "" : base::JoinPath(hooks_.StateDir, "mailbox.json");
}

void CloudMirror::loadHanded() {
  if (mailboxFile().empty()) return;
  auto text = base::ReadFile(mailboxFile());
  if (!text) return;
  auto j = base::ParseJson(*text);
  // Links of another bucket are not this one's to clean up.
  if (!client_ || !j || !j->is_object() || j->value("bucket", "") != identity() ||
      !j->contains("handed") || !(*j)["handed"].is_object()) {
    return;
  }
  base::MutexLock lock(mu_);
  for (const auto& [fid, at] : (*j)["handed"].items()) {
    if (at.is_number_integer()) handed_[fid] = at.get<int64_t>();
  }
}

void CloudMirror::saveHanded() {
  if (mailboxFile().empty() || !client_) return;
  base::MutexLock saving(saveMu_);
  std::string text;
  {
    base::MutexLock lock(mu_);
    base::OrderedJson j;
    j["bucket"] = identity();
    j["handed"] = base::OrderedJson::object();
    for (const auto& [fid, at] : handed_) j["handed"][fid] = at;
    text = j.dump();
  }
  if (!base::MkdirAll(hooks_.StateDir, 0700)) return;
  if (auto st = base::WriteFileAtomic(mailboxFile(), text, 0600); !st) {
    hooks_.Log.Warn("the mailbox links could not be saved", {{"err", st.error()}});
  }
}

std::string StoreName(const FolderConfig& f) {
  if (!f.Store.empty()) return SanitizeName(f.Store);
  std::string base = SanitizeName(f.Name);
  const size_t room = f.ID.size() + 1 < 80 ? 80 - f.ID.size() - 1 : 0;
  if (base.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) cut--;
    base.resize(cut);
  }
  return SanitizeName(base + "-" + f.ID);
}

std::string CloudMirror::ObjectKey(const FolderConfig& f, std::string_view path) const {
  std::string name = StoreName(f);
  name.push_back('/');
  name += path;
  return client_ ? client_->Key(name) : name;
}

std::string CloudMirror::ManifestKey(std::string_view fileID) const {
  std::string name = ".veltrane/pieces/" + std::string(fileID) + ".json";
  return client_ ? client_->Key(name) : name;
}

std::string CloudMirror::IncomingKey(std::string_view fileID) const {
  std::string name = ".veltrane/incoming/" + std::string(fileID);
  return client_ ? client_->Key(name) : name;
}

std::string CloudMirror::identity() const {
  const auto& c = client_->Configuration();
  return c.Endpoint + " " + c.Bucket + " " + c.Prefix;
}

void CloudMirror::Kick() {
  if (client_ && upload_) wake_.Notify();
}

engine::CloudStatus CloudMirror::Status() const {
  engine::CloudStatus st;
  if (!client_) return st;
  base::MutexLock lock(mu_);
  st.Enabled = true;
  for (const auto& [id, m] : uploaded_) st.Stored += static_cast<int64_t>(m.size());
  st.Pending = pending_;
  st.Error = err_;
  st.Incoming = static_cast<int64_t>(incoming_.size());
  return st;
}

bool CloudMirror::AddIncoming(const std::string& fileID) {
  base::MutexLock lock(mu_);
  return incoming_.insert(fileID).second;
}

bool CloudMirror::IsIncoming(const std::string& fileID) const {
  base::MutexLock lock(mu_);
  return incoming_.contains(fileID);
}

void CloudMirror::RemoveIncoming(const std::string& fileID) {
  base::MutexLock lock(mu_);
  incoming_.erase(fileID);
}

void CloudMirror::Handed(const std::string& fileID) {
  {
    base::MutexLock lock(mu_);
    handed_[fileID] = now();
  }
  // Saved before the link leaves: an object it lets in is never unknown here.
  saveHanded();
}

void CloudMirror::expireMailbox(const base::Ctx& ctx) {
  const int64_t life = std::chrono::duration_cast<std::chrono::milliseconds>(kMailboxLife).count();
  std::vector<std::pair<std::string, int64_t>> old;
  {
    base::MutexLock lock(mu_);
    const int64_t t = now();
    for (const auto& [fid, at] : handed_) {
      if (t - at >= life) old.emplace_back(fid, at);
    }
  }
  if (old.empty()) return;
  bool gone = false;
  for (const auto& [fid, at] : old) {
    // A link handed out anew meanwhile keeps its object; a failed delete is tried
    // again at the next pass.
    if (!client_->Delete(ctx, IncomingKey(fid))) continue;
    base::MutexLock lock(mu_);
    if (auto it = handed_.find(fid); it != handed_.end() && it->second == at) {
      handed_.erase(it);
      incoming_.erase(fid);
      gone = true;
    }
  }
  if (gone) saveHanded();
}

std::string CloudMirror::snapshotFile(const std::string& folderID) const {
  return base::JoinPath(hooks_.StateDir, "cloud-" + folderID + ".json");
}

std::string CloudMirror::journalFile(const std::string& folderID) const {
  return base::JoinPath(hooks_.StateDir, "cloud-" + folderID + ".journal");
}

namespace {

// The record file's text: {"bucket":..., "files":{path: root, ...}} by path.
std::string SnapshotText(const std::string& bucket, const std::map<std::string, std::string>& m) {
  std::string text = "{\"bucket\":";
  base::AppendJsonString(text, bucket);
  text += ",\"files\":{";
  bool first = true;
  for (const auto& [path, root] : m) {
    if (!first) text += ',';
    first = false;
    base::AppendJsonString(text, path);
    text += ':';
    base::AppendJsonString(text, root);
  }
  text += "}}";
  return text;
}

}  // namespace

void CloudMirror::load(const FolderState& f) {
  const std::string& id = f.Cfg.ID;
  base::MutexLock recording(recordMu_);
  std::map<std::string, std::string> m;
  std::string snapshot;
  if (auto text = base::ReadFile(snapshotFile(id))) snapshot = std::move(*text);
  auto j = base::ParseJson(snapshot);
  // A record of another bucket (or an unreadable one) says nothing about this one.
  if (j && j->is_object() && j->value("bucket", "") == identity() && j->contains("files") &&
      (*j)["files"].is_object()) {
    for (const auto& [path, root] : (*j)["files"].items()) {
      if (root.is_string()) m[path] = root.get<std::string>();
    }
  }
  Ledger l;
  l.Snapshot = index::MarkOf(snapshot);
  if (auto bytes = base::ReadFile(journalFile(id))) {
    auto c = DecodeCloudJournal(*bytes, l.Snapshot, identity());
    for (auto& ch : c.Changes) {
      if (ch.Root.empty()) {
        m.erase(ch.Path);
      } else {
        m[ch.Path] = std::move(ch.Root);
      }
    }
    // Else the first change saved starts the journal afresh.
    if (c.Matches) {
      if (auto w = CloudJournal::Resume(journalFile(id), c)) {
        l.Journal = std::move(*w);
      } else {
        hooks_.Log.Warn("the storage journal could not be opened", {{"err", w.error()}});
      }
    }
  }
  ledgers_[id] = std::move(l);
  base::MutexLock lock(mu_);
  uploaded_[id] = std::move(m);
}

bool CloudMirror::writeSnapshot(const std::string& folderID, Ledger& l, const std::string& text) {
  auto st = base::MkdirAll(hooks_.StateDir, 0700);
  if (st) st = base::WriteFileAtomic(snapshotFile(folderID), text, 0600, true);
  if (!st) {
    hooks_.Log.Warn("the storage record could not be saved", {{"err", st.error()}});
    return false;
  }
  // The old journal names the old snapshot: ignored from here on, also when it
  // cannot be replaced now (then the next change starts it).
  l.Snapshot = index::MarkOf(text);
  auto w = CloudJournal::Create(journalFile(folderID), l.Snapshot, identity());
  l.Journal = w ? std::move(*w) : CloudJournal();
  return true;
}

void CloudMirror::save(const std::string& folderID, bool snapshot) {
  base::MutexLock recording(recordMu_);
  auto it = ledgers_.find(folderID);
  if (it == ledgers_.end()) return;
  Ledger& l = it->second;
  std::string frames, text;
  {
    base::MutexLock lock(mu_);
    if (auto u = unsaved_.find(folderID); u != unsaved_.end()) {
      frames = std::move(u->second);
      unsaved_.erase(u);
    }
    const uint64_t journal = l.Journal.IsOpen() ? l.Journal.Size() : 0;
    if (snapshot ? !frames.empty() || l.Journal.HoldsChanges()
                 : !frames.empty() && journal + frames.size() > l.Snapshot.Size / 2) {
      text = SnapshotText(identity(), uploaded_[folderID]);
    }
  }
  if (!text.empty() && writeSnapshot(folderID, l, text)) return;
  if (frames.empty()) return;
  if (!l.Journal.IsOpen()) {
    auto w = CloudJournal::Create(journalFile(folderID), l.Snapshot, identity());
    if (!w) {
      // Lost, they cost a HEAD request per file at the next start.
      hooks_.Log.Warn("the storage journal could not be started", {{"err", w.error()}});
      return;
    }
    l.Journal = std::move(*w);
  }
  if (auto st = l.Journal.Append(frames); !st) {
    hooks_.Log.Warn("the storage journal could not be written", {{"err", st.error()}});
  }
}

void CloudMirror::Run(const base::Ctx& ctx) {
  if (!client_) return;
  if (!upload_) {
    // Engines that only read the bucket still clean up their mailbox.
    while (ctx->Sleep(kPassEvery)) expireMailbox(ctx);
    return;
  }
  for (;;) {
    Pass(ctx);
    if (ctx->Done()) break;
    if (wake_.WaitUntil(ctx, base::Clock::now() + kPassEvery)) {
      if (!ctx->Sleep(kBurst)) break;
    }
    if (ctx->Done()) break;
  }
  // A clean stop: the next start reads the snapshot alone.
  std::vector<std::string> ids;
  {
    base::MutexLock recording(recordMu_);
    for (const auto& [id, l] : ledgers_) ids.push_back(id);
  }
  for (const auto& id : ids) save(id, true);
}

void CloudMirror::collect(const std::shared_ptr<FolderState>& f, std::vector<Work>& items) {
  const std::string& id = f->Cfg.ID;
  bool loaded;
  {
    base::MutexLock recording(recordMu_);
    loaded = ledgers_.contains(id);
  }
  if (!loaded) load(*f);
  auto consider = [&](index::Record r) {
    bool remove = false;
    {
      base::MutexLock lock(mu_);
      const auto& have = uploaded_[id];
      auto it = have.find(r.Path);
      if (r.Deleted) {
        if (it == have.end()) return;
        remove = true;
      } else if (r.Root.empty() || (it != have.end() && it->second == r.Root)) {
        return;
      }
    }
    items.push_back({f, std::move(r), remove});
  };
  Progress& p = progress_[id];
  std::set<std::string> paths = std::exchange(p.Retry, {});
  // A sequence number lower than the last one seen: the index was read anew, and
  // what it holds is not told by its numbers.
  if (const uint64_t seq = f->Index->Seq(); !p.Walked || seq < p.Seq) {
    for (auto& r : f->Index->All()) consider(std::move(r));
    p.Walked = true;
    p.Seq = seq;
    return;
  }
  auto [entries, seq] = f->Index->Since(p.Seq);
  p.Seq = seq;
  for (auto& e : entries) paths.insert(std::move(e.Path));
  for (const auto& path : paths) {
    if (auto r = f->Index->Get(path)) consider(std::move(*r));
  }
}

void CloudMirror::Pass(const base::Ctx& ctx) {
  expireMailbox(ctx);
  std::vector<Work> items;
  for (const auto& f : hooks_.Folders()) collect(f, items);
  {
    base::MutexLock lock(mu_);
    pending_ = static_cast<int64_t>(items.size());
  }

  // A few items at a time: most of an item's time is waiting for the bucket.
  std::atomic<size_t> next{0};
  std::vector<uint8_t> done(items.size(), 0);  // each set by the worker of its item
  std::mutex doneMu;
  std::optional<base::Error> last;
  std::set<std::string> dirty;
  auto lastSave = base::Clock::now();
  auto worker = [&] {
    for (;;) {
      const size_t k = next.fetch_add(1);
      if (k >= items.size() || ctx->Done()) return;
      const Work& w = items[k];
      auto st = doWork(ctx, w);
      const std::string& id = w.Folder->Cfg.ID;
      {
        base::MutexLock lock(mu_);
        pending_--;
        if (st) {
          auto& m = uploaded_[id];
          if (w.Remove) {
            m.erase(w.Record.Path);
          } else {
            m[w.Record.Path] = w.Record.Root;
          }
          AppendCloudChange(unsaved_[id], {w.Record.Path, w.Remove ? "" : w.Record.Root});
        }
      }
      std::vector<std::string> toSave;
      {
        std::lock_guard lock(doneMu);
        if (st) {
          done[k] = 1;
          dirty.insert(id);
          if (base::Clock::now() - lastSave >= kSaveEvery) {
            toSave.assign(dirty.begin(), dirty.end());
            dirty.clear();
            lastSave = base::Clock::now();
          }
        } else if (!ctx->Done() && !st.error().Is(base::ErrorKind::kChanged)) {
          hooks_.Log.Warn("storage upload failed", {{"path", w.Record.Path}, {"err", st.error()}});
          last = st.error();
        }
      }
      for (const auto& s : toSave) save(s, false);
    }
  };
  {
    base::TaskSet workers;
    const size_t n = std::min<size_t>(kCloudWorkers, items.size());
    for (size_t i = 1; i < n; i++) workers.Go(worker);
    if (n > 0) worker();
    workers.Wait();
  }
  for (const auto& id : dirty) save(id, false);
  // What failed, or was not reached, is looked at again by the next pass.
  for (size_t k = 0; k < items.size(); k++) {
    if (!done[k]) progress_[items[k].Folder->Cfg.ID].Retry.insert(items[k].Record.Path);
  }
  if (ctx->Done()) return;  // the last error stays as it was
  base::MutexLock lock(mu_);
  pending_ = 0;
  err_ = last ? last->Text() : "";
}

base::Status CloudMirror::doWork(const base::Ctx& ctx, const Work& w) {
  if (w.Remove) return client_->Delete(ctx, ObjectKey(w.Folder->Cfg, w.Record.Path));
  return uploadRecord(ctx, *w.Folder, w.Record);
}

base::Status CloudMirror::uploadRecord(const base::Ctx& ctx, const FolderState& f,
                                       const index::Record& r) {
  if (!hooks_.UnchangedOnDisk(f, r)) return base::Fail(ChangedMeanwhile());
  const std::string key = ObjectKey(f.Cfg, r.Path);
  if (auto head = client_->Head(ctx, key); head) {
    auto it = head->Meta.find("root");
    if (it != head->Meta.end() && it->second == r.Root) return base::Ok();
  }
  const std::string fid = pcp::FileID(r.Root);
  if (auto hashes = hooks_.HashesFor(fid)) {
    base::OrderedJson j;
    j["hashes"] = *hashes;
    j["pieceSize"] = r.PieceSize;
    j["root"] = r.Root;
    j["size"] = r.Size;
    if (auto st = client_->PutBytes(ctx, ManifestKey(fid), j.dump(), {}, "application/json"); !st) {
      return st;
    }
  }
  auto st = client_->PutFile(ctx, key, f.Full(r.Path),
                             {{"root", r.Root}, {"piece-size", std::to_string(r.PieceSize)}});
  if (!st) return base::Fail(st.error());
  // Written while it was being read: the object may hold a mix. The scan indexes
  // the new content and a later pass uploads that.
  if (!hooks_.UnchangedOnDisk(f, r)) return base::Fail(ChangedMeanwhile());
  base::MutexLock lock(mu_);
  checked_[fid] = base::Clock::now();
  return base::Ok();
}

std::optional<std::string> CloudMirror::StoredObject(const base::Ctx& ctx,
                                                     const std::string& fileID) {
  if (!client_) return std::nullopt;
  for (const auto& f : hooks_.Folders()) {
    for (const auto& r : f->Index->FindByFileID(fileID)) {
      if (r.Deleted) continue;
      std::string key = ObjectKey(f->Cfg, r.Path);
      bool fresh;
      {
        base::MutexLock lock(mu_);
        auto it = checked_.find(fileID);
        fresh = it != checked_.end() && base::Clock::now() - it->second < kCheckedFor;
      }
      if (!fresh) {
        auto head = client_->Head(ctx, key);
        if (!head) continue;
        auto it = head->Meta.find("root");
        if (it == head->Meta.end() || it->second != r.Root) continue;
        base::MutexLock lock(mu_);
        checked_[fileID] = base::Clock::now();
      }
      return key;
    }
  }
  return std::nullopt;
}

bool CloudMirror::Has(const std::string& fileID) {
  if (!client_) return false;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
  return StoredObject(ctx, fileID).has_value();
}

}  // namespace veltrane::engine
