// Applying remote changes: decisions, version merges, conflict copies, and remote
// deletions into the trash. Every step that touches a file first checks that the
// file is still the one the index describes.
#include "base/file.h"
#include "base/safe_fs.h"
#include "engine/engine.h"
#include "engine/messages.h"
#include "index/decide.h"
#include "index/version.h"

namespace veltrane::engine {

bool Engine::unchangedOnDisk(const FolderState& f, const std::optional<index::Record>& r) const {
  if (!r) return false;
  auto st = base::StatBeneath(f.Cfg.Path, r->Path);
  return st && st->Exists && st->Regular && st->Size == r->Size && st->Mtime == r->LocalMtime;
}

bool Engine::heldElsewhere(const FolderState& f, const index::Record& rec) const {
  for (const auto& other : folderList()) {
    for (auto& r : other->Index->FindByRoot(rec.Root)) {
      if (other.get() == &f && r.Path == rec.Path) continue;
      std::optional<index::Record> found = std::move(r);
      if (unchangedOnDisk(*other, found)) return true;
    }
  }
  return false;
}

bool Engine::uploadAllowed(const std::shared_ptr<FolderState>& f, const index::Entry& remote,
                           bool conflict, const std::shared_ptr<room::Peer>& from) {
  if (f->Cfg.Access != "edit") return true;
  auto v = uploads_->Take(f->Cfg.ID, remote.Path, remote.Root, remote.Size, conflict);
  if (v == UploadLedger::Verdict::kTaken) return true;
  const char* reason =
      v == UploadLedger::Verdict::kConflictUsed ? "conflict_today" : "upload_limit";
  log_.Info("a new version was refused",
            {{"folder", f->Cfg.Name}, {"path", remote.Path}, {"reason", reason}});
  if (from) send(from, EncodeRefused(f->Cfg.ID, remote.Path, remote.Root, reason));
  return false;
}

void Engine::applyRemote(const std::shared_ptr<FolderState>& f, const index::Entry& remote,
                         const std::shared_ptr<room::Peer>& from) {
  if (!f->Takes(remote.Path, remote.Deleted)) return;
  auto local = f->Index->Get(remote.Path);
  // Paths other devices add, tombstones included, are bounded, so that no member can
  // grow an index (memory, the index file) without end. Paths still waiting for
  // their content count too: a member that announces files it never serves would
  // otherwise grow the transfer queue without end.
  if (!local && f->Index->Size() + transfers_->Size() >= kMaxRecords &&
      !transfers_->Wanted(f->Cfg.ID, remote.Path)) {
    return;
  }
  std::optional<index::Entry> le;
  if (local) le = static_cast<const index::Entry&>(*local);
  auto d = index::Decide(le, remote);
  log_.Debug("remote entry", {{"folder", f->Cfg.Name},
                              {"path", remote.Path},
                              {"deleted", remote.Deleted},
                              {"action", std::string(index::ActionName(d.Action))},
                              {"remote", VersionText(remote.Version)},
                              {"local", local ? VersionText(local->Version) : "none"}});
  switch (d.Action) {
    case index::Action::kKeepLocal:
      return;
    case index::Action::kFetchRemote:
      if (!d.Entry.Deleted && !uploadAllowed(f, d.Entry, false, from)) return;
      transfers_->Want(f, d.Entry);
      return;
    case index::Action::kMergeVersion:
      if (local) {
        index::Entry e = *local;
        e.Version = d.Version;
        // The same content with a newer mode: the file here takes the mode.
        if (!local->Deleted && d.Entry.Mode != 0 && d.Entry.Mode != local->Mode) {
          if (!unchangedOnDisk(*f, local)) return;  // decided again once scanned
          if (auto st = base::SetModeBeneath(f->Cfg.Path, local->Path, d.Entry.Mode); !st) {
            log_.Warn("setting a file's mode failed",
                      {{"folder", f->Cfg.Name}, {"path", local->Path}, {"err", st.error()}});
            return;
          }
          e.Mode = d.Entry.Mode;
        }
        f->Index->Put(e, local->LocalMtime);
      } else {
        f->Index->Put(d.Entry, 0);
      }
      changedFolder(f->Cfg.ID);
      return;
    case index::Action::kConflict:
      break;
  }
  if (!uploadAllowed(f, remote, true, from)) return;
  if (!d.RemoteWins) {
    // The local content stays; the remote content arrives as the conflict copy.
    index::Entry e = *local;
    e.Version = d.Version;
    f->Index->Put(e, local->LocalMtime);
    changedFolder(f->Cfg.ID);
    f->Index->Allow(d.Conflict.Path);
    transfers_->Want(f, d.Conflict);
    return;
  }
  // The remote content takes the path; the local file moves to the conflict copy.
  // A local edit not yet scanned stays: it is decided again once recorded.
  if (!unchangedOnDisk(*f, local)) return;
  f->Index->Allow(d.Conflict.Path);
  f->Index->SetBusy(remote.Path, true);
  if (auto st = base::RenameBeneath(f->Cfg.Path, remote.Path, d.Conflict.Path, false); !st) {
    f->Index->SetBusy(remote.Path, false);
    log_.Warn("keeping a conflict copy failed",
              {{"folder", f->Cfg.Name}, {"path", remote.Path}, {"err", st.error()}});
    return;
  }
  auto moved = base::StatBeneath(f->Cfg.Path, d.Conflict.Path);
  int64_t t = moved && moved->Exists ? moved->Mtime : 0;
  f->Index->Put(d.Conflict, t);
  changedFolder(f->Cfg.ID);
  transfers_->WantBusy(f, d.Entry);
}

base::Status Engine::deleteLocal(const std::shared_ptr<FolderState>& f,
                                 const index::Entry& remote) {
  auto local = f->Index->Get(remote.Path);
  if (local && !local->Deleted) {
    // Only a strictly newer deletion removes content; otherwise the record changed
    // here since the deletion was decided, and it is decided again (a concurrent
    // change survives with the merged version).
    if (index::Compare(local->Version, remote.Version) != index::kOlder) {
      return base::Fail(SupersededError());
    }
    auto st = base::StatBeneath(f->Cfg.Path, local->Path);
    if (!st) return base::Fail(st.error());
    if (st->Exists) {
      if (!st->Regular || st->Size != local->Size || st->Mtime != local->LocalMtime) {
        return base::Ok();
      }
      // Into the trash, unless the content stays at another path (a rename or move
      // whose new path came first).
      f->Index->SetBusy(local->Path, true);
      auto moved = trash_->Discard(f->Cfg.ID, *local, [&] { return heldElsewhere(*f, *local); });
      f->Index->SetBusy(local->Path, false);
      if (!moved) return base::Fail(moved.error());
      base::RemoveEmptyParents(f->Cfg.Path, base::DirName(local->Path));
    }
  }
  f->Index->Put(remote, 0);
  changedFolder(f->Cfg.ID);
  return base::Ok();
}

}  // namespace veltrane::engine
