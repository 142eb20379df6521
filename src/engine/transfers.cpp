// The transfer queue and its jobs: queueing, the job loop, fetching (local copy or
// download), installing the finished part file, and retry delays.
#include "engine/transfers.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/file.h"
#include "base/safe_fs.h"
#include "engine/part_file.h"
#include "index/path.h"
#include "index/version.h"
#include "pcp/hash_file.h"

namespace veltrane::engine {

using namespace std::chrono_literals;

base::Error NoSourceError() {
  return base::Error("no device has this content right now", base::ErrorKind::kNoSource);
}

base::Error WaitStorageError() {
  return base::Error("waiting for a page to put the file into storage", base::ErrorKind::kWaiting);
}

base::Error SupersededError() {
  return base::Error("the record here changed since the download was decided",
                     base::ErrorKind::kSuperseded);
}

Transfers::Transfers(Hooks hooks)
    : hooks_(std::move(hooks)),
      life_(base::Context::WithCancel(base::Context::Background())),
      pieces_({.Folders = hooks_.Folders,
               .UnchangedOnDisk = hooks_.UnchangedOnDisk,
               .Peers = hooks_.Peers,
               .Relay = hooks_.Relay,
               .Cloud = hooks_.Cloud,
               .Held = [this] { Kick(); },
               .Log = hooks_.Log}),
      swarm_({.Pieces = &pieces_,
              .Peers = hooks_.Peers,
              .Relay = hooks_.Relay,
              .Progress =
                  [this](const FolderState& f, const index::Entry& e, int64_t n) {
                    base::MutexLock lock(mu_);
                    progressLocked(key(f.Cfg.ID, e.Path), n);
                  },
              .Log = hooks_.Log}) {}

Transfers::~Transfers() {
  Shutdown();
}

void Transfers::Shutdown() {
  life_->Cancel();
  pieces_.Shutdown();
  serving_.Wait();
}

void Transfers::OnControl(const std::shared_ptr<PeerState>& peer, std::string_view type,
                          std::string_view message) {
  if (pieces_.OnControl(peer, type, message)) return;
  if (type == "cloud-request") {
    onCloudRequest(peer, message);
  } else if (type == "cloud-source") {
    onCloudSource(peer, message);
  } else if (type == "cloud-put-request") {
    onCloudPutRequest(peer, message);
  } else if (type == "cloud-put-done") {
    onCloudPutDone(peer, message);
  } else if (type == "cloud-put-failed") {
    onCloudPutFailed(peer, message);
  }
}

void Transfers::OnBulk(const std::string& peerID, bool text, std::string_view bytes) {
  pieces_.OnBulk(peerID, text, bytes);
}

void Transfers::PeerGone(const std::string& peerID) {
  pieces_.PeerGone(peerID);
}

std::string Transfers::key(std::string_view folderID, std::string_view path) {
  std::string k(folderID);
  k.push_back('\0');
  k.append(path);
  return k;
}

void Transfers::Want(const std::shared_ptr<FolderState>& folder, const index::Entry& entry) {
  queue(folder, false, entry);
}

void Transfers::WantBusy(const std::shared_ptr<FolderState>& folder, const index::Entry& entry) {
  queue(folder, true, entry);
}

void Transfers::queue(const std::shared_ptr<FolderState>& folder, bool busy,
                      const index::Entry& entry) {
  if (!entry.Deleted && hooks_.Shell) {
    hooks_.Shell->Coming(folder->Cfg, folder->Full(entry.Path), entry.Size, entry.Mtime);
  }
  {
    base::MutexLock lock(mu_);
    auto k = key(folder->Cfg.ID, entry.Path);
    auto it = jobs_.find(k);
    if (it == jobs_.end()) {
      it = jobs_.emplace(k, Job{folder, entry, busy, {}}).first;
    } else {
      Job& j = it->second;
      tallyLocked(k, j, -1);
      if (busy && j.Busy) folder->Index->SetBusy(entry.Path, false);
      j.Entry = entry;
      j.Busy = busy || j.Busy;
      j.Next = {};
    }
    tallyLocked(k, it->second, +1);
  }
  Kick();
}

void Transfers::Kick() {
  base::MutexLock lock(mu_);
  kicks_++;
  jobsCv_.NotifyAll();
}

bool Transfers::Wanted(std::string_view folderID, std::string_view path) const {
  base::MutexLock lock(mu_);
  return jobs_.contains(key(folderID, path));
}

size_t Transfers::Size() const {
  base::MutexLock lock(mu_);
  return jobs_.size();
}

std::optional<index::Entry> Transfers::Queued(std::string_view folderID,
                                              std::string_view path) const {
  base::MutexLock lock(mu_);
  auto it = jobs_.find(key(folderID, path));
  if (it == jobs_.end()) return std::nullopt;
  return it->second.Entry;
}

std::map<std::string, Transfers::Need> Transfers::Needs() const {
  base::MutexLock lock(mu_);
  std::map<std::string, Need> out;
  for (const auto& [id, t] : tally_) {
    Need& n = out[id];
    n = t.Counts;
    if (!t.Failed.empty()) {
      const Job& j = jobs_.at(*t.Failed.begin());
      n.Error = j.Entry.Path + ": " + j.Error;
    }
    if (!t.Full.empty()) n.DiskFull = jobs_.at(*t.Full.begin()).Entry.Path;
  }
  return out;
}

void Transfers::tallyLocked(const std::string& k, const Job& j, int sign) {
  auto it = tally_.find(j.Folder->Cfg.ID);
  if (it == tally_.end()) it = tally_.emplace(j.Folder->Cfg.ID, Tally{}).first;
  Tally& t = it->second;
  t.Counts.Jobs += sign;
  if (!j.Entry.Deleted) {
    auto p = progress_.find(k);
    t.Counts.Files += sign;
    t.Counts.Bytes +=
        sign * std::max<int64_t>(0, j.Entry.Size - (p == progress_.end() ? 0 : p->second));
  }
  // Only jobs of content count as failed, as Needs has always reported them.
  if (!j.Entry.Deleted && !j.Error.empty()) {
    sign > 0 ? (void)t.Failed.insert(k) : (void)t.Failed.erase(k);
  }
  if (!j.Entry.Deleted && j.NoSpace) sign > 0 ? (void)t.Full.insert(k) : (void)t.Full.erase(k);
  if (t.Counts.Jobs == 0) tally_.erase(it);
}

void Transfers::progressLocked(const std::string& k, int64_t n) {
  auto it = jobs_.find(k);
  if (it != jobs_.end()) tallyLocked(k, it->second, -1);
  progress_[k] += n;
  if (it != jobs_.end()) tallyLocked(k, it->second, +1);
}

std::map<std::string, std::vector<std::string>> Transfers::Pending() const {
  base::MutexLock lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, j] : jobs_) out[j.Folder->Cfg.ID].push_back(j.Entry.Path);
  return out;
}

void Transfers::Run(const base::Ctx& ctx) {
  // kMaxActive runners take due jobs in turn, each the next one as soon as its
  // last has ended; a new job or a kick wakes those waiting, and a retry delay
  // wakes them when it runs out.
  auto reg = ctx->OnCancel([this] {
    base::MutexLock lock(mu_);
    jobsCv_.NotifyAll();
  });
  std::vector<std::thread> runners;
  for (size_t i = 0; i < kMaxActive; i++) {
    try {
      runners.emplace_back([this, ctx] { runJobs(ctx); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (runners.empty()) runJobs(ctx);
  for (auto& t : runners) t.join();
}

void Transfers::runJobs(const base::Ctx& ctx) {
  base::MutexLock lock(mu_);
  while (!ctx->Done()) {
    const auto now = base::Clock::now();
    // The due job that has waited longest: jobs never tried first, then retries in
    // the order their delays ran out. In path order instead, many jobs that keep
    // failing (content announced that nobody serves) would take every turn from
    // the paths after them.
    auto it = jobs_.end();
    for (auto j = jobs_.begin(); j != jobs_.end(); ++j) {
      const Job& job = j->second;
      if (active_.contains(j->first) || (now < job.Next && job.Kicks == kicks_)) continue;
      if (job.Folder->IsPaused()) continue;  // resuming kicks it
      if (it == jobs_.end() || job.Next < it->second.Next) it = j;
      if (job.Next == base::TimePoint{}) break;  // none waited longer
    }
    if (it == jobs_.end()) {
      // Nothing due: until the first retry delay runs out, or else until a job is
      // queued or kicked (both notify). Runners that woke every 2 s to look made an
      // idle program wake up a thousand times a minute.
      std::optional<base::TimePoint> next;
      for (const auto& [k, job] : jobs_) {
        if (active_.contains(k) || job.Folder->IsPaused()) continue;
        if (!next || job.Next < *next) next = job.Next;
      }
      if (next) {
        jobsCv_.WaitUntil(mu_, *next);
      } else {
        jobsCv_.Wait(mu_);
      }
      continue;
    }
    active_.insert(it->first);
    std::string k = it->first;
    auto folder = it->second.Folder;
    auto entry = it->second.Entry;
    const bool full = it->second.NoSpace;
    lock.Unlock();
    execute(ctx, k, folder, entry, full);
    lock.Lock();
  }
}

namespace {

// Whether an error, or one it wraps, is a disk (or the user's quota) that is full.
bool NoSpace(const base::Error& e) {
  for (const base::Error* c = &e; c; c = c->Cause()) {
    if (c->Sys() == ENOSPC || c->Sys() == EDQUOT) return true;
  }
  return false;
}

// Whether the file system of dir has size bytes free for this user (true when
// it cannot tell).
bool RoomFor(const std::string& dir, int64_t size) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return true;
  return static_cast<uint64_t>(size) <= static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

void Transfers::execute(const base::Ctx& ctx, const std::string& k,
                        const std::shared_ptr<FolderState>& folder, const index::Entry& entry,
                        bool full) {
  // A download that found the disk full dropped its part file, so that the space
  // goes to files that fit; it starts over only once its whole size would fit, not
  // every retry.
  auto st = full && !entry.Deleted && !RoomFor(folder->Cfg.Path, entry.Size)
                ? base::Status(base::FailErrno("no room for the download", ENOSPC))
                : fetch(ctx, folder, entry);
  const bool ok = st.has_value();
  const bool stale = !ok && st.error().Is(base::ErrorKind::kSuperseded);
  // A failure that waits for a source is expected; any other is logged and shown.
  const bool failed = !ok && !stale && !st.error().Is(base::ErrorKind::kNoSource) &&
                      !st.error().Is(base::ErrorKind::kWaiting);
  bool discard = false, redecide = false;
  {
    base::MutexLock lock(mu_);
    active_.erase(k);
    auto it = jobs_.find(k);
    if (it == jobs_.end()) {
      discard = !ok;
      progress_.erase(k);
    } else {
      Job& j = it->second;
      const bool same = j.Entry.Root == entry.Root && j.Entry.Deleted == entry.Deleted &&
                        index::Compare(j.Entry.Version, entry.Version) == index::kEqual;
      tallyLocked(k, j, -1);
      if ((ok || stale) && same) {
        if (j.Busy) folder->Index->SetBusy(entry.Path, false);
        jobs_.erase(it);
        progress_.erase(k);
        redecide = stale;
      } else {
        if (!ok && (j.Entry.Root != entry.Root || j.Entry.Deleted != entry.Deleted)) {
          j.Next = {};
          j.Error.clear();
          j.NoSpace = false;
          discard = true;
        } else if (!ok) {
          j.Next = base::Clock::now() + (entry.Deleted ? 2s : 10s);
          j.Kicks = kicks_;
          j.Error = failed ? st.error().Text() : "";
          j.NoSpace = failed && NoSpace(st.error());
          discard = j.NoSpace;
          // Runners waiting for nothing in particular, or for a later delay, wait
          // for this one too: this runner may be busy with another job by then.
          jobsCv_.NotifyAll();
        }
        tallyLocked(k, j, +1);
      }
      // A success for an entry replaced meanwhile leaves the job to run again.
    }
  }
  if (redecide) {
    // Conflict copy, merge or nothing: never an install over the newer record. The
    // part file stays only when the new decision fetches the same content here.
    hooks_.Log.Info("deciding a remote change again",
                    {{"folder", folder->Cfg.Name}, {"path", entry.Path}});
    hooks_.Redecide(folder, entry);
    auto again = Queued(folder->Cfg.ID, entry.Path);
    discard = !again || again->Root != entry.Root;
  }
  if (discard && !entry.Deleted) discardPartial(*folder, entry);
  hooks_.Log.Debug("fetch done", {{"path", entry.Path}, {"err", ok ? "" : st.error().Text()}});
  if (failed) {
    hooks_.Log.Info("fetch failed, will retry",
                    {{"folder", folder->Cfg.Name}, {"path", entry.Path}, {"err", st.error()}});
  }
}

base::Status Transfers::fetch(const base::Ctx& ctx, const std::shared_ptr<FolderState>& folder,
                              const index::Entry& entry) {
  // Nothing is written into, or removed from, a folder whose root has vanished:
  // the directory left in its place is not the folder (an empty mount point).
  if (folder->Vanished.load()) {
    return base::Fail("the folder is empty or its drive is not mounted", base::ErrorKind::kWaiting);
  }
  if (entry.Deleted) return hooks_.DeleteLocal(folder, entry);
  if (superseded(*folder, entry)) return base::Fail(SupersededError());
  const std::string& root = folder->Cfg.Path;
  const std::string part = index::PartPath(entry.Path);
  {
    // Every directory on the way is made here, beneath the folder and never through
    // a link, so that the part file and the rename below stay inside the folder.
    auto dir = base::OpenDirBeneath(root, base::DirName(entry.Path), true, DirModeFor(entry.Mode));
    if (!dir) return base::Fail(dir.error());
    // A file here that install would refuse to replace is not fetched for nothing:
    // after a crash, the file a download had just put in place (its record not yet
    // saved) would otherwise be fetched again whole before the scanner takes it in.
    if (auto st = replaceable(*folder, dir->Get(), entry.Path); !st) return st;
  }
  bool got = false;
  auto local = localCopy(entry.Root);
  if (local) got = copyLocal(local->Folder->Cfg.Path, local->Record.Path, *folder, part, entry);
  // After the folders, the trash: a copy found above may have moved there since
  // (its deletion ran meanwhile), which is then where it is found.
  std::string taken;  // the trash path the part file was renamed from, if any
  const bool trashed = !got && fromTrash(*folder, part, entry, taken);
  got = got || trashed;
  hooks_.Log.Debug("fetch", {{"path", entry.Path}, {"localCopy", got}, {"fromTrash", trashed}});
  if (!got) {
    auto [obtained, err] = download(ctx, folder, part, entry);
    if (!obtained) {
      if (!err) return base::Fail(err.error());
      return base::Fail(NoSourceError());
    }
  }
  auto st = install(folder, part, entry);
  if (!st && !taken.empty()) {
    // Not installed after all: what came out of the trash goes back there.
    hooks_.Trash->PutBack(folder->Cfg.ID, part, taken, entry.Root);
    swarm_.Remember(folder->Full(part), "", {});
  } else if (!st) {
    (void)base::RemoveBeneath(root, part);
    swarm_.Remember(folder->Full(part), "", {});
  } else if (hooks_.Trash) {
    // The content is in the folder now: a copy of it in the trash is not needed.
    hooks_.Trash->Drop(entry.Root);
  }
  return st;
}

std::pair<bool, base::Status> Transfers::download(const base::Ctx& ctx,
                                                  const std::shared_ptr<FolderState>& folder,
                                                  const std::string& partRel,
                                                  const index::Entry& entry) {
  const std::string fid = pcp::FileID(entry.Root);
  std::vector<std::shared_ptr<PeerState>> direct, relayed;
  for (auto& p : Sources(entry.Root)) (p->Peer->Relayed() ? relayed : direct).push_back(p);
  const bool storage = cloud() && cloud()->Client();
  const bool incoming = storage && cloud()->IsIncoming(fid);
  hooks_.Log.Debug("fetch sources", {{"path", entry.Path},
                                     {"direct", static_cast<unsigned long>(direct.size())},
                                     {"relayed", static_cast<unsigned long>(relayed.size())},
                                     {"incoming", incoming}});
  base::Status kept;
  // A page's upload in the mailbox comes first: it is what the page offered.
  if (incoming) {
    auto [got, st] = fromOwnStorage(ctx, folder, partRel, entry);
    if (got) return {true, base::Ok()};
    kept = st;
  }
  if (!direct.empty()) {
    auto st = swarm_.Fetch(ctx, std::move(direct), *folder, partRel, entry);
    if (st) return {true, base::Ok()};
    kept = st;
  }
  if (!incoming && !ctx->Done()) {
    auto [got, st] = fromOwnStorage(ctx, folder, partRel, entry);
    if (got) return {true, base::Ok()};
    if (!st) kept = st;
  }
  if (relayed.empty() || ctx->Done()) return {false, kept};

  auto pages = hooks_.Peers->Browsers(relayed);
  if (storage && !pages.empty() && !putFailed(fid)) {
    askPut(pages, fid, entry.Size);
    if (pages.size() == relayed.size()) return {false, base::Fail(WaitStorageError())};
  }
  {
    auto [got, st] = fromLinkedStorage(ctx, relayed, folder, partRel, entry);
    if (got) return {true, base::Ok()};
    if (!st) return {false, st};
  }
  // No member offered a storage link: one may still come (a page uploading, a
  // holder's mirror catching up) before the relay is spent on the file.
  if (storage && storageWaiting(fid)) return {false, base::Fail(WaitStorageError())};
  auto st = swarm_.Fetch(ctx, std::move(relayed), *folder, partRel, entry);
  if (!st) return {false, st};
  return {true, base::Ok()};
}

bool Transfers::superseded(const FolderState& folder, const index::Entry& entry) {
  auto record = folder.Index->Get(entry.Path);
  return record && index::Compare(entry.Version, record->Version) != index::kNewer;
}

std::optional<LocalFile> Transfers::localCopy(const std::string& root) const {
  for (const auto& f : hooks_.Folders()) {
    for (auto& r : f->Index->FindByRoot(root)) {
      std::optional<index::Record> rec = std::move(r);
      if (hooks_.UnchangedOnDisk(*f, rec)) return LocalFile{f, std::move(*rec)};
    }
  }
  return std::nullopt;
}

namespace {

// Copies every byte of in to out (both at offset 0).
base::Status CopyBytes(int in, int out, int64_t size) {
  int64_t done = 0;
  while (done < size) {
    ssize_t n = ::sendfile(out, in, nullptr, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FailErrno("copy", errno);
    if (n == 0) break;  // the source shrank; the hash check below notices
    done += n;
  }
  return base::Ok();
}

}  // namespace

namespace {

// Whether the open file holds the entry's content, flushed to the disk.
bool HoldsEntry(int fd, const index::Entry& entry) {
  struct stat st {};
  if (::lseek(fd, 0, SEEK_SET) != 0 || ::fstat(fd, &st) != 0) return false;
  auto h = pcp::HashFd(fd, st.st_size);
  return h && h->Root == entry.Root && h->Size == entry.Size && ::fsync(fd) == 0;
}

}  // namespace

bool Transfers::copyLocal(const std::string& fromRoot, const std::string& fromRel,
                          const FolderState& folder, const std::string& partRel,
                          const index::Entry& entry) {
  auto in = base::OpenFileBeneath(fromRoot, fromRel, O_RDONLY);
  auto out = base::OpenFileBeneath(folder.Cfg.Path, partRel, O_RDWR | O_CREAT | O_TRUNC,
                                   PartModeFor(entry.Mode, 0666));
  // The copied bytes count only when they still are the content wanted: the
  // source may have changed after it was indexed.
  bool ok =
      in && out && CopyBytes(in->Get(), out->Get(), entry.Size) && HoldsEntry(out->Get(), entry);
  if (out) ok = ::close(out->Release()) == 0 && ok;
  if (!ok) (void)base::RemoveBeneath(folder.Cfg.Path, partRel);
  swarm_.Remember(folder.Full(partRel), "", {});
  return ok;
}

bool Transfers::fromTrash(const FolderState& folder, const std::string& partRel,
                          const index::Entry& entry, std::string& taken) {
  Trash* trash = hooks_.Trash;
  if (!trash) return false;
  // From this folder's trash the file is renamed out: nothing is copied, and the
  // trash keeps no second copy of what is in the folder again.
  if (auto from = trash->TakeOut(folder.Cfg.ID, entry.Root, entry.Size, partRel)) {
    swarm_.Remember(folder.Full(partRel), "", {});
    auto fd = base::OpenFileBeneath(folder.Cfg.Path, partRel, O_RDWR);
    bool ok = fd && HoldsEntry(fd->Get(), entry);
    if (fd) ok = ::close(fd->Release()) == 0 && ok;
    if (ok) {
      taken = *from;
      return true;
    }
    hooks_.Log.Info("a file in the trash was not the content recorded",
                    {{"folder", folder.Cfg.Name}, {"path", *from}});
    trash->PutBack(folder.Cfg.ID, partRel, *from, "");
    return false;
  }
  // Another folder's trash may lie on another file system: copied, and removed
  // from there once installed (Drop).
  auto other = trash->Find(entry.Root, entry.Size);
  return other && copyLocal(other->first, other->second, folder, partRel, entry);
}

base::Status Transfers::install(const std::shared_ptr<FolderState>& folder,
                                const std::string& partRel, const index::Entry& entry) {
  const std::string& root = folder->Cfg.Path;
  // The job was decided against the record as it was then. A record that is no
  // longer older than the entry (a local edit taken in meanwhile) describes a file
  // that must not be overwritten, even though the disk matches it.
  if (superseded(*folder, entry)) return base::Fail(SupersededError());
  // The part file lies beside the target: one directory, opened beneath the folder
  // once, for the check, the rename and what follows.
  auto dir = base::OpenDirBeneath(root, base::DirName(entry.Path), true, DirModeFor(entry.Mode));
  if (!dir) return base::Fail(dir.error());
  if (auto st = replaceable(*folder, dir->Get(), entry.Path); !st) return st;
  hooks_.Shell->Synced(folder->Cfg, folder->Full(partRel), false);
  const std::string name(base::BaseName(entry.Path));
  const std::string partName(base::BaseName(partRel));
  // The permission bits go on before the file takes its name: it is never seen
  // with the part file's. A file system without them keeps its own.
  if (entry.Mode != 0) (void)base::SetModeIn(dir->Get(), partName, partRel, entry.Mode);
  if (::renameat(dir->Get(), partName.c_str(), dir->Get(), name.c_str()) != 0) {
    return base::FailErrno("rename " + partRel, errno);
  }
  (void)base::SetTimesIn(dir->Get(), name, entry.Path, entry.Mtime);
  auto now = base::StatIn(dir->Get(), name, entry.Path);
  if (!now) return base::Fail(now.error());
  if (!now->Exists) return base::Fail("the installed file is gone", base::ErrorKind::kNotFound);
  folder->Index->Put(entry, now->Mtime);
  hooks_.Shell->Synced(folder->Cfg, folder->Full(entry.Path), true);
  hooks_.Changed(folder->Cfg.ID);
  return base::Ok();
}

base::Status Transfers::replaceable(const FolderState& folder, int dir, const std::string& path) {
  auto here = base::StatIn(dir, std::string(base::BaseName(path)), path);
  if (!here) return base::Fail(here.error());
  if (!here->Exists) return base::Ok();
  // Only the file the index knows may be replaced: anything else is a local
  // change the scanner has not taken in yet.
  auto record = folder.Index->Get(path);
  if (!record || record->Deleted || !here->Regular || here->Size != record->Size ||
      here->Mtime != record->LocalMtime) {
    return base::Fail("the file here changed meanwhile", base::ErrorKind::kLeftBehind);
  }
  return base::Ok();
}

void Transfers::discardPartial(const FolderState& folder, const index::Entry& entry) {
  const std::string part = index::PartPath(entry.Path);
  (void)base::RemoveBeneath(folder.Cfg.Path, part);
  swarm_.Remember(folder.Full(part), "", {});
}

}  // namespace veltrane::engine
