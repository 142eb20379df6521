// The transfer queue and its jobs: queueing, the job loop, fetching (local copy or
// download), installing the finished part file, and retry delays.
#include "engine/transfers.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/file.h"
#include "engine/safe_fs.h"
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
      pieces_({.folders = hooks_.folders,
               .unchangedOnDisk = hooks_.unchangedOnDisk,
               .peers = hooks_.peers,
               .relay = hooks_.relay,
               .cloud = hooks_.cloud,
               .held = [this] { Kick(); },
               .log = hooks_.log}),
      swarm_({.pieces = &pieces_,
              .peers = hooks_.peers,
              .relay = hooks_.relay,
              .progress =
                  [this](const FolderState& f, const index::Entry& e, int64_t n) {
                    std::lock_guard lock(mu_);
                    progress_[key(f.cfg.ID, e.Path)] += n;
                  },
              .log = hooks_.log}) {}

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

void Transfers::OnBulk(const std::string& peer_id, bool text, std::string_view bytes) {
  pieces_.OnBulk(peer_id, text, bytes);
}

void Transfers::PeerGone(const std::string& peer_id) {
  pieces_.PeerGone(peer_id);
}

std::string Transfers::key(std::string_view folder_id, std::string_view path) {
  std::string k(folder_id);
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
  if (!entry.Deleted && hooks_.shell) {
    hooks_.shell->Coming(folder->cfg, folder->Full(entry.Path), entry.Size, entry.Mtime);
  }
  {
    std::lock_guard lock(mu_);
    auto k = key(folder->cfg.ID, entry.Path);
    auto it = jobs_.find(k);
    if (it == jobs_.end()) {
      jobs_.emplace(k, Job{folder, entry, busy, {}});
    } else {
      Job& j = it->second;
      if (busy && j.busy) folder->index->SetBusy(entry.Path, false);
      j.entry = entry;
      j.busy = busy || j.busy;
      j.next = {};
    }
  }
  Kick();
}

void Transfers::Kick() {
  std::lock_guard lock(mu_);
  kicks_++;
  jobsCv_.notify_all();
}

bool Transfers::Wanted(std::string_view folder_id, std::string_view path) const {
  std::lock_guard lock(mu_);
  return jobs_.contains(key(folder_id, path));
}

size_t Transfers::Size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

std::optional<index::Entry> Transfers::Queued(std::string_view folder_id,
                                              std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key(folder_id, path));
  if (it == jobs_.end()) return std::nullopt;
  return it->second.entry;
}

std::map<std::string, Transfers::Need> Transfers::Needs() const {
  std::lock_guard lock(mu_);
  std::map<std::string, Need> out;
  for (const auto& [k, j] : jobs_) {
    if (j.entry.Deleted) continue;
    auto& n = out[j.folder->cfg.ID];
    n.files++;
    auto p = progress_.find(k);
    n.bytes += std::max<int64_t>(0, j.entry.Size - (p == progress_.end() ? 0 : p->second));
    if (n.error.empty() && !j.error.empty()) n.error = j.entry.Path + ": " + j.error;
    if (n.diskFull.empty() && j.noSpace) n.diskFull = j.entry.Path;
  }
  return out;
}

std::map<std::string, std::vector<std::string>> Transfers::Pending() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, j] : jobs_) out[j.folder->cfg.ID].push_back(j.entry.Path);
  return out;
}

void Transfers::Run(const base::Ctx& ctx) {
  // kMaxActive runners take due jobs in turn, each the next one as soon as its
  // last has ended; a new job or a kick wakes those waiting, and a retry delay
  // that runs out is seen at the next tick.
  auto reg = ctx->OnCancel([this] {
    std::lock_guard lock(mu_);
    jobsCv_.notify_all();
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
  std::unique_lock lock(mu_);
  while (!ctx->Done()) {
    const auto now = base::Clock::now();
    // The due job that has waited longest: jobs never tried first, then retries in
    // the order their delays ran out. In path order instead, many jobs that keep
    // failing (content announced that nobody serves) would take every turn from
    // the paths after them.
    auto it = jobs_.end();
    for (auto j = jobs_.begin(); j != jobs_.end(); ++j) {
      const Job& job = j->second;
      if (active_.contains(j->first) || (now < job.next && job.kicks == kicks_)) continue;
      if (it == jobs_.end() || job.next < it->second.next) it = j;
      if (job.next == base::TimePoint{}) break;  // none waited longer
    }
    if (it == jobs_.end()) {
      jobsCv_.wait_for(lock, kJobTick);
      continue;
    }
    active_.insert(it->first);
    std::string k = it->first;
    auto folder = it->second.folder;
    auto entry = it->second.entry;
    lock.unlock();
    execute(ctx, k, folder, entry);
    lock.lock();
  }
}

namespace {

// Whether an error, or one it wraps, is a disk (or the user's quota) that is full.
bool noSpace(const base::Error& e) {
  for (const base::Error* c = &e; c; c = c->cause()) {
    if (c->sys() == ENOSPC || c->sys() == EDQUOT) return true;
  }
  return false;
}

}  // namespace

void Transfers::execute(const base::Ctx& ctx, const std::string& k,
                        const std::shared_ptr<FolderState>& folder, const index::Entry& entry) {
  auto st = fetch(ctx, folder, entry);
  const bool ok = st.has_value();
  const bool stale = !ok && st.error().Is(base::ErrorKind::kSuperseded);
  // A failure that waits for a source is expected; any other is logged and shown.
  const bool failed = !ok && !stale && !st.error().Is(base::ErrorKind::kNoSource) &&
                      !st.error().Is(base::ErrorKind::kWaiting);
  bool discard = false, redecide = false;
  {
    std::lock_guard lock(mu_);
    active_.erase(k);
    auto it = jobs_.find(k);
    if (it == jobs_.end()) {
      discard = !ok;
      progress_.erase(k);
    } else {
      Job& j = it->second;
      const bool same = j.entry.Root == entry.Root && j.entry.Deleted == entry.Deleted &&
                        index::Compare(j.entry.Version, entry.Version) == index::kEqual;
      if ((ok || stale) && same) {
        if (j.busy) folder->index->SetBusy(entry.Path, false);
        jobs_.erase(it);
        progress_.erase(k);
        redecide = stale;
      } else if (!ok && (j.entry.Root != entry.Root || j.entry.Deleted != entry.Deleted)) {
        j.next = {};
        j.error.clear();
        j.noSpace = false;
        discard = true;
      } else if (!ok) {
        j.next = base::Clock::now() + (entry.Deleted ? 2s : 10s);
        j.kicks = kicks_;
        j.error = failed ? st.error().text() : "";
        j.noSpace = failed && noSpace(st.error());
      }
      // A success for an entry replaced meanwhile leaves the job to run again.
    }
  }
  if (redecide) {
    // Conflict copy, merge or nothing: never an install over the newer record. The
    // part file stays only when the new decision fetches the same content here.
    hooks_.log.Info("deciding a remote change again",
                    {{"folder", folder->cfg.Name}, {"path", entry.Path}});
    hooks_.redecide(folder, entry);
    auto again = Queued(folder->cfg.ID, entry.Path);
    discard = !again || again->Root != entry.Root;
  }
  if (discard && !entry.Deleted) discardPartial(*folder, entry);
  hooks_.log.Debug("fetch done", {{"path", entry.Path}, {"err", ok ? "" : st.error().text()}});
  if (failed) {
    hooks_.log.Info("fetch failed, will retry",
                    {{"folder", folder->cfg.Name}, {"path", entry.Path}, {"err", st.error()}});
  }
}

base::Status Transfers::fetch(const base::Ctx& ctx, const std::shared_ptr<FolderState>& folder,
                              const index::Entry& entry) {
  // Nothing is written into, or removed from, a folder whose root has vanished:
  // the directory left in its place is not the folder (an empty mount point).
  if (folder->vanished.load()) {
    return base::Fail("the folder is empty or its drive is not mounted", base::ErrorKind::kWaiting);
  }
  if (entry.Deleted) return hooks_.deleteLocal(folder, entry);
  if (superseded(*folder, entry)) return base::Fail(SupersededError());
  const std::string& root = folder->cfg.Path;
  const std::string part = index::PartPath(entry.Path);
  {
    // Every directory on the way is made here, beneath the folder and never through
    // a link, so that the part file and the rename below stay inside the folder.
    auto dir = OpenDirBeneath(root, base::DirName(entry.Path), true, DirModeFor(entry.Mode));
    if (!dir) return base::Fail(dir.error());
    // A file here that install would refuse to replace is not fetched for nothing:
    // after a crash, the file a download had just put in place (its record not yet
    // saved) would otherwise be fetched again whole before the scanner takes it in.
    if (auto st = replaceable(*folder, dir->get(), entry.Path); !st) return st;
  }
  bool got = false;
  auto local = localCopy(entry.Root);
  if (local) got = copyLocal(local->folder->cfg.Path, local->record.Path, *folder, part, entry);
  // After the folders, the trash: a copy found above may have moved there since
  // (its deletion ran meanwhile), which is then where it is found.
  std::string taken;  // the trash path the part file was renamed from, if any
  const bool trashed = !got && fromTrash(*folder, part, entry, taken);
  got = got || trashed;
  hooks_.log.Debug("fetch", {{"path", entry.Path}, {"localCopy", got}, {"fromTrash", trashed}});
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
    hooks_.trash->PutBack(folder->cfg.ID, part, taken, entry.Root);
    swarm_.Remember(folder->Full(part), "", {});
  } else if (!st) {
    (void)RemoveBeneath(root, part);
    swarm_.Remember(folder->Full(part), "", {});
  } else if (hooks_.trash) {
    // The content is in the folder now: a copy of it in the trash is not needed.
    hooks_.trash->Drop(entry.Root);
  }
  return st;
}

std::pair<bool, base::Status> Transfers::download(const base::Ctx& ctx,
                                                  const std::shared_ptr<FolderState>& folder,
                                                  const std::string& part_rel,
                                                  const index::Entry& entry) {
  const std::string fid = pcp::FileID(entry.Root);
  std::vector<std::shared_ptr<PeerState>> direct, relayed;
  for (auto& p : Sources(entry.Root)) (p->peer->Relayed() ? relayed : direct).push_back(p);
  const bool storage = cloud() && cloud()->client();
  const bool incoming = storage && cloud()->IsIncoming(fid);
  hooks_.log.Debug("fetch sources", {{"path", entry.Path},
                                     {"direct", static_cast<unsigned long>(direct.size())},
                                     {"relayed", static_cast<unsigned long>(relayed.size())},
                                     {"incoming", incoming}});
  base::Status kept;
  // A page's upload in the mailbox comes first: it is what the page offered.
  if (incoming) {
    auto [got, st] = fromOwnStorage(ctx, folder, part_rel, entry);
    if (got) return {true, base::Ok()};
    kept = st;
  }
  if (!direct.empty()) {
    auto st = swarm_.Fetch(ctx, std::move(direct), *folder, part_rel, entry);
    if (st) return {true, base::Ok()};
    kept = st;
  }
  if (!incoming && !ctx->Done()) {
    auto [got, st] = fromOwnStorage(ctx, folder, part_rel, entry);
    if (got) return {true, base::Ok()};
    if (!st) kept = st;
  }
  if (relayed.empty() || ctx->Done()) return {false, kept};

  auto pages = hooks_.peers->Browsers(relayed);
  if (storage && !pages.empty() && !putFailed(fid)) {
    askPut(pages, fid, entry.Size);
    if (pages.size() == relayed.size()) return {false, base::Fail(WaitStorageError())};
  }
  {
    auto [got, st] = fromLinkedStorage(ctx, relayed, folder, part_rel, entry);
    if (got) return {true, base::Ok()};
    if (!st) return {false, st};
  }
  // No member offered a storage link: one may still come (a page uploading, a
  // holder's mirror catching up) before the relay is spent on the file.
  if (storage && storageWaiting(fid)) return {false, base::Fail(WaitStorageError())};
  auto st = swarm_.Fetch(ctx, std::move(relayed), *folder, part_rel, entry);
  if (!st) return {false, st};
  return {true, base::Ok()};
}

bool Transfers::superseded(const FolderState& folder, const index::Entry& entry) {
  auto record = folder.index->Get(entry.Path);
  return record && index::Compare(entry.Version, record->Version) != index::kNewer;
}

std::optional<LocalFile> Transfers::localCopy(const std::string& root) const {
  for (const auto& f : hooks_.folders()) {
    for (auto& r : f->index->FindByRoot(root)) {
      std::optional<index::Record> rec = std::move(r);
      if (hooks_.unchangedOnDisk(*f, rec)) return LocalFile{f, std::move(*rec)};
    }
  }
  return std::nullopt;
}

namespace {

// Copies every byte of in to out (both at offset 0).
base::Status copyBytes(int in, int out, int64_t size) {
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
bool holdsEntry(int fd, const index::Entry& entry) {
  struct stat st {};
  if (::lseek(fd, 0, SEEK_SET) != 0 || ::fstat(fd, &st) != 0) return false;
  auto h = pcp::HashFd(fd, st.st_size);
  return h && h->root == entry.Root && h->size == entry.Size && ::fsync(fd) == 0;
}

}  // namespace

bool Transfers::copyLocal(const std::string& from_root, const std::string& from_rel,
                          const FolderState& folder, const std::string& part_rel,
                          const index::Entry& entry) {
  auto in = OpenFileBeneath(from_root, from_rel, O_RDONLY);
  auto out = OpenFileBeneath(folder.cfg.Path, part_rel, O_RDWR | O_CREAT | O_TRUNC,
                             PartModeFor(entry.Mode, 0666));
  // The copied bytes count only when they still are the content wanted: the
  // source may have changed after it was indexed.
  bool ok =
      in && out && copyBytes(in->get(), out->get(), entry.Size) && holdsEntry(out->get(), entry);
  if (out) ok = ::close(out->release()) == 0 && ok;
  if (!ok) (void)RemoveBeneath(folder.cfg.Path, part_rel);
  swarm_.Remember(folder.Full(part_rel), "", {});
  return ok;
}

bool Transfers::fromTrash(const FolderState& folder, const std::string& part_rel,
                          const index::Entry& entry, std::string& taken) {
  Trash* trash = hooks_.trash;
  if (!trash) return false;
  // From this folder's trash the file is renamed out: nothing is copied, and the
  // trash keeps no second copy of what is in the folder again.
  if (auto from = trash->TakeOut(folder.cfg.ID, entry.Root, entry.Size, part_rel)) {
    swarm_.Remember(folder.Full(part_rel), "", {});
    auto fd = OpenFileBeneath(folder.cfg.Path, part_rel, O_RDWR);
    bool ok = fd && holdsEntry(fd->get(), entry);
    if (fd) ok = ::close(fd->release()) == 0 && ok;
    if (ok) {
      taken = *from;
      return true;
    }
    hooks_.log.Info("a file in the trash was not the content recorded",
                    {{"folder", folder.cfg.Name}, {"path", *from}});
    trash->PutBack(folder.cfg.ID, part_rel, *from, "");
    return false;
  }
  // Another folder's trash may lie on another file system: copied, and removed
  // from there once installed (Drop).
  auto other = trash->Find(entry.Root, entry.Size);
  return other && copyLocal(other->first, other->second, folder, part_rel, entry);
}

base::Status Transfers::install(const std::shared_ptr<FolderState>& folder,
                                const std::string& part_rel, const index::Entry& entry) {
  const std::string& root = folder->cfg.Path;
  // The job was decided against the record as it was then. A record that is no
  // longer older than the entry (a local edit taken in meanwhile) describes a file
  // that must not be overwritten, even though the disk matches it.
  if (superseded(*folder, entry)) return base::Fail(SupersededError());
  // The part file lies beside the target: one directory, opened beneath the folder
  // once, for the check, the rename and what follows.
  auto dir = OpenDirBeneath(root, base::DirName(entry.Path), true, DirModeFor(entry.Mode));
  if (!dir) return base::Fail(dir.error());
  if (auto st = replaceable(*folder, dir->get(), entry.Path); !st) return st;
  hooks_.shell->Synced(folder->cfg, folder->Full(part_rel), false);
  const std::string name(base::BaseName(entry.Path));
  const std::string part_name(base::BaseName(part_rel));
  // The permission bits go on before the file takes its name: it is never seen
  // with the part file's. A file system without them keeps its own.
  if (entry.Mode != 0) (void)SetModeIn(dir->get(), part_name, part_rel, entry.Mode);
  if (::renameat(dir->get(), part_name.c_str(), dir->get(), name.c_str()) != 0) {
    return base::FailErrno("rename " + part_rel, errno);
  }
  (void)SetTimesIn(dir->get(), name, entry.Path, entry.Mtime);
  auto now = StatIn(dir->get(), name, entry.Path);
  if (!now) return base::Fail(now.error());
  if (!now->exists) return base::Fail("the installed file is gone", base::ErrorKind::kNotFound);
  folder->index->Put(entry, now->mtime);
  hooks_.shell->Synced(folder->cfg, folder->Full(entry.Path), true);
  hooks_.changed(folder->cfg.ID);
  return base::Ok();
}

base::Status Transfers::replaceable(const FolderState& folder, int dir, const std::string& path) {
  auto here = StatIn(dir, std::string(base::BaseName(path)), path);
  if (!here) return base::Fail(here.error());
  if (!here->exists) return base::Ok();
  // Only the file the index knows may be replaced: anything else is a local
  // change the scanner has not taken in yet.
  auto record = folder.index->Get(path);
  if (!record || record->Deleted || !here->regular || here->size != record->Size ||
      here->mtime != record->LocalMtime) {
    return base::Fail("the file here changed meanwhile", base::ErrorKind::kLeftBehind);
  }
  return base::Ok();
}

void Transfers::discardPartial(const FolderState& folder, const index::Entry& entry) {
  const std::string part = index::PartPath(entry.Path);
  (void)RemoveBeneath(folder.cfg.Path, part);
  swarm_.Remember(folder.Full(part), "", {});
}

}  // namespace veltrane::engine
