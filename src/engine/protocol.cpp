// The sync protocol: the Handler side of the room, folder lists, index exchange,
// change and incoming-file announcements, and accepting offered folders.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#include "base/file.h"
#include "engine/engine.h"
#include "engine/folder_name.h"
#include "engine/messages.h"
#include "index/path.h"

namespace veltrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSyncCap = "sync/1";

// Folder ids name index files in the state directory, so an accepted id must be
// the plain URL-safe text that folder ids are made of.
bool SafeFolderID(std::string_view id) {
  if (id.empty() || id.size() > kMaxFolderID) return false;
  return std::all_of(id.begin(), id.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::string CleanPath(const std::string& p) {
  return std::filesystem::path(p).lexically_normal().string();
}

bool EmptyDir(const std::string& p) {
  std::error_code ec;
  std::filesystem::directory_iterator it(p, ec);
  return !ec && it == std::filesystem::directory_iterator();
}

}  // namespace

void Engine::send(const std::shared_ptr<room::Peer>& peer, std::string_view msg) const {
  (void)peer->SendControl(msg);  // a lost peer shows up as OnPeerGone
}

void Engine::sendFolders(const std::shared_ptr<room::Peer>& peer) const {
  send(peer, EncodeFolders(cfg_.DeviceID, cfg_.DeviceName, Folders()));
}

void Engine::OnPeerReady(const std::shared_ptr<room::Peer>& peer) {
  if (!peer->HasCap(kSyncCap)) return;
  peers_->Add(peer);
  sendFolders(peer);
}

void Engine::OnPeerGone(const std::shared_ptr<room::Peer>& peer) {
  peers_->Remove(peer);
  transfers_->PeerGone(peer->ID());
}

void Engine::OnControl(const std::shared_ptr<room::Peer>& peer, std::string_view type,
                       std::string_view message) {
  auto p = peers_->Find(peer->ID());
  if (!p) return;
  if (type == "sync-folders") {
    onFolders(p, message);
  } else if (type == "sync-index-request") {
    onIndexRequest(p, message);
  } else if (type == "sync-index") {
    onIndex(p, message);
  } else if (type == "sync-changed") {
    onChanged(p, message);
  } else if (type == "sync-incoming") {
    onIncoming(p, message);
  } else if (type == "cloud-config") {
    onCloudConfig(p, message);
  } else {
    transfers_->OnControl(p, type, message);
  }
}

void Engine::OnBulk(const std::shared_ptr<room::Peer>& peer, bool text, std::string_view bytes) {
  transfers_->OnBulk(peer->ID(), text, bytes);
}

void Engine::onCloudConfig(const std::shared_ptr<PeerState>& p, std::string_view msg) {
  if (peers_->KnownProgram(*p) && cfg_.OnCloudOffer && msg.size() < kMaxCloudConfig) {
    cfg_.OnCloudOffer(std::string(msg));
  }
}

void Engine::onFolders(const std::shared_ptr<PeerState>& p, std::string_view msg) {
  auto m = DecodeFolders(msg);
  if (!m) return;
  const bool first = peers_->Hello(*p, m->Device, m->DeviceName, m->Web);
  if (first && !m->Web && cfg_.CloudOffer) send(p->Peer, *cfg_.CloudOffer);
  for (const auto& o : m->Folders) {
    auto f = folder(o.ID);
    if (!f) f = acceptFolder(m->Device, o.ID, o.Name);
    if (!f) continue;
    peers_->Joined(*p, o.ID);
    if (!f->IsPaused()) requestIndex(p, f);
  }
}

void Engine::requestIndex(const std::shared_ptr<PeerState>& p,
                          const std::shared_ptr<FolderState>& f, bool whole) {
  const std::string device = peers_->Device(*p);
  bool first;
  {
    base::MutexLock lock(mu_);
    first = wholeAsked_.insert(device + '\0' + f->Cfg.ID).second;
  }
  // Wanted downloads live in memory only, while Seen marks persist: the first
  // request after a start asks for the whole index, so that entries merged
  // before a restart but never fetched are wanted again.
  uint64_t since = device.empty() || first || whole ? 0 : f->Index->SeenFrom(device);
  send(p->Peer, EncodeIndexRequest(f->Cfg.ID, since));
}

void Engine::onIndexRequest(const std::shared_ptr<PeerState>& p, std::string_view msg) {
  auto m = DecodeIndexRequest(msg);
  if (!m) return;
  auto f = folder(m->FolderID);
  // A paused folder sends nothing; resuming announces its sequence, which brings
  // the request again.
  if (!f || f->IsPaused()) return;
  const std::string key = p->Peer->ID() + '\0' + f->Cfg.ID;
  base::Ctx run;
  {
    base::MutexLock lock(mu_);
    // One answer at a time per member and folder, in order: a request made while
    // a long answer goes out is answered after it (the lowest of them).
    if (auto it = indexSends_.find(key); it != indexSends_.end()) {
      it->second = std::min(it->second.value_or(m->Since), m->Since);
      return;
    }
    run = runCtx_;
  }
  auto part = f->Index->SinceAtMost(m->Since, kIndexPart);
  if (part.End || !run) {
    auto [entries, seq] =
        part.End ? std::pair{std::move(part.Entries), part.Seq} : f->Index->Since(m->Since);
    for (const auto& page : EncodeIndexPages(f->Cfg.ID, entries, seq, m->Since)) {
      send(p->Peer, page);
    }
    return;
  }
  // A long answer (a whole index) goes out part by part on a task of its own, as
  // fast as the channel takes it: made at once, a million entries held every page
  // in memory together, a gigabyte and more.
  {
    base::MutexLock lock(mu_);
    indexSends_.emplace(key, std::nullopt);
  }
  go([this, p, f, key, run, since = m->Since, part = std::move(part)]() mutable {
    sendIndex(run, p, f, key, since, std::move(part));
  });
}

void Engine::sendIndex(const base::Ctx& ctx, const std::shared_ptr<PeerState>& p,
                       const std::shared_ptr<FolderState>& f, const std::string& key,
                       uint64_t since, index::Folder::SincePart part) {
  for (;;) {
    for (const auto& page : EncodeIndexPages(f->Cfg.ID, part.Entries, part.Seq, since, part.End)) {
      if (ctx->Done() || f->IsPaused() || !p->Peer->SendControlPaced(ctx, page)) {
        // The member or the engine went: a later request starts afresh.
        base::MutexLock lock(mu_);
        indexSends_.erase(key);
        return;
      }
    }
    if (part.End) {
      base::MutexLock lock(mu_);
      auto it = indexSends_.find(key);
      if (it == indexSends_.end() || !it->second) {
        indexSends_.erase(key);
        return;
      }
      since = *it->second;
      it->second.reset();
      part = {};
      part.Last = since;
    }
    part = f->Index->SinceAtMost(part.Last, kIndexPart);
  }
}

void Engine::onIndex(const std::shared_ptr<PeerState>& p, std::string_view msg) {
  auto m = DecodeIndex(msg);
  if (!m) return;
  auto f = folder(m->FolderID);
  std::string device = peers_->Device(*p);
  // A paused folder takes nothing and moves no mark: resuming asks again from it.
  if (!f || device.empty() || f->IsPaused()) return;
  // Part files are never shared; one arriving as an entry would collide with the
  // download of the file it belongs to.
  auto usable = [](const index::Entry& e) {
    return index::Valid(e) && !e.Path.ends_with(index::kPartSuffix);
  };
  // The member holds what the page lists before any of it is queued: a job runner
  // that took the first entry at once would otherwise find no source for it and
  // wait for its retry.
  std::vector<std::string> roots;
  for (const auto& e : m->Entries) {
    if (usable(e) && !e.Deleted) roots.push_back(e.Root);
  }
  if (!roots.empty()) peers_->AddRoots(*p, roots);
  for (const auto& e : m->Entries) {
    if (!usable(e)) continue;
    if (!e.Deleted) {
      auto local = f->Index->Get(e.Path);
      if (local && !local->Deleted && index::SameContent(*local, e) &&
          index::Compare(local->Version, e.Version) == index::kEqual &&
          unchangedOnDisk(*f, local)) {
        shell_->Synced(f->Cfg, f->Full(e.Path), true);
      }
    }
    applyRemote(f, e, p->Peer);
  }
  if (!m->More) merged(p, f, device, *m);
  transfers_->Kick();
}

void Engine::merged(const std::shared_ptr<PeerState>& p, const std::shared_ptr<FolderState>& f,
                    const std::string& device, const IndexMsg& m) {
  // A sender that names the request it answers shows when its numbers went back
  // below what was merged from it (an index it lost in a crash, or restored):
  // what it hands out again under old numbers is only found in its whole index.
  if (m.Since == 0) {
    f->Index->SetSeen(device, m.Seq);
  } else if (m.Since && *m.Since > f->Index->SeenFrom(device)) {
    // Asked before a whole index lowered the mark: it leaves a gap.
    requestIndex(p, f);
    return;
  } else if (m.Since && m.Seq < *m.Since) {
    requestIndex(p, f, true);
    return;
  } else {
    f->Index->MarkSeen(device, m.Seq);
  }
  queueSave(f->Cfg.ID);
}

void Engine::onChanged(const std::shared_ptr<PeerState>& p, std::string_view msg) {
  auto m = DecodeChanged(msg);
  if (!m) return;
  auto f = folder(m->FolderID);
  std::string device = peers_->Device(*p);
  if (!f || device.empty() || f->IsPaused()) return;
  // Below what was merged: the member's index went back (see merged).
  const uint64_t seen = f->Index->SeenFrom(device);
  if (seen != m->Seq) requestIndex(p, f, m->Seq < seen);
}

void Engine::onIncoming(const std::shared_ptr<PeerState>& p, std::string_view msg) {
  auto m = DecodeIncoming(msg);
  if (!m) return;
  auto f = folder(m->FolderID);
  std::string device = peers_->Device(*p);
  if (!f || device.empty() || f->IsPaused()) return;
  std::vector<index::Incoming> prev;
  {
    base::MutexLock lock(f->Mu);
    auto& slot = f->Incoming[device];
    prev = std::move(slot);
    slot = m->Files;
  }
  std::set<std::string_view> counted;
  auto now = base::NowMillis();
  for (const auto& in : m->Files) {
    if (!index::IsCleanPath(in.Path) || in.Size < 0 || !f->Takes(in.Path, false)) continue;
    counted.insert(in.Path);
    if (!f->Index->Get(in.Path)) shell_->Coming(f->Cfg, f->Full(in.Path), in.Size, now);
  }
  for (const auto& in : prev) {
    if (counted.contains(in.Path) || !index::IsCleanPath(in.Path)) continue;
    if (f->Index->Get(in.Path) || transfers_->Wanted(f->Cfg.ID, in.Path)) continue;
    shell_->Gone(f->Cfg, f->Full(in.Path));
  }
}

void Engine::announceIncoming(const std::shared_ptr<FolderState>& f) {
  if (f->IsPaused()) return;
  auto list = f->Index->Incoming();
  if (list.size() > kMaxIncoming) list.resize(kMaxIncoming);
  bool same;
  {
    base::MutexLock lock(f->Mu);
    same = list == f->LastSent;  // also both empty
    f->LastSent = list;
  }
  if (same) return;
  const auto to = peers_->InFolder(f->Cfg.ID);
  auto msg = EncodeIncoming(f->Cfg.ID, list);
  for (const auto& peer : to) send(peer, msg);
}

void Engine::broadcastLoop(const base::Ctx& ctx) {
  for (;;) {
    auto ids = changed_.Take(ctx);
    if (ids.empty()) return;
    // Changes of the next 100 ms go out with these; they gather without waking
    // this loop.
    if (!ctx->Sleep(100ms)) return;
    ids.merge(changed_.TakeNow());
    auto peers = peers_->All();
    for (const auto& id : ids) {
      auto f = folder(id);
      if (!f || f->IsPaused()) continue;  // resuming announces it
      auto msg = EncodeChanged(id, f->Index->Seq());
      for (const auto& p : peers) send(p->Peer, msg);
    }
  }
}

bool Engine::acceptAllowedLocked(const std::string& device) {
  // Every accepted folder is a directory, an index and a scanning thread: a member
  // offering folders without end must not exhaust disk, memory or threads.
  if (folderList().size() >= kMaxEngineFolders) return false;
  auto& a = accepted_[device];
  if (a.Total >= kMaxAcceptedPerDevice) return false;
  auto now = base::Clock::now();
  while (!a.Recent.empty() && now - a.Recent.front() >= 1min) a.Recent.pop_front();
  if (a.Recent.size() >= kMaxAcceptedPerMinute) return false;
  a.Total++;
  a.Recent.push_back(now);
  return true;
}

std::shared_ptr<FolderState> Engine::acceptFolder(const std::string& device, const std::string& id,
                                                  const std::string& name) {
  if (cfg_.AcceptRoot.empty() || !SafeFolderID(id)) return nullptr;
  if (std::find(cfg_.Declined.begin(), cfg_.Declined.end(), id) != cfg_.Declined.end()) {
    return nullptr;
  }
  std::shared_ptr<FolderState> f;
  {
    // Serialises accepts only, so that two offers never pick the same directory.
    base::MutexLock accept(acceptMu_);
    if (auto have = folder(id)) return have;
    if (!acceptAllowedLocked(device)) {
      // Debug only: a member repeating its offers must not flood the log either.
      log_.Debug("accepting a folder failed", {{"folder", name}, {"err", "too many folders"}});
      return nullptr;
    }
    std::set<std::string> used;
    for (const auto& g : folderList()) used.insert(CleanPath(g->Cfg.Path));
    auto base = SanitizeName(name);
    std::string path;
    for (int n = 1; n <= 10000 && path.empty(); n++) {
      auto cand =
          base::JoinPath(cfg_.AcceptRoot, n == 1 ? base : base + " (" + std::to_string(n) + ")");
      struct stat st {};
      if (::lstat(cand.c_str(), &st) != 0) {
        if (errno == ENOENT) path = cand;
      } else if (S_ISDIR(st.st_mode) && !used.contains(CleanPath(cand)) && EmptyDir(cand)) {
        path = cand;
      }
    }
    if (path.empty()) {
      log_.Warn("accepting a folder failed", {{"folder", name}, {"err", "no free name"}});
      return nullptr;
    }
    auto added = addFolder(FolderConfig{id, name, path, {}, "", ""});
    if (!added) {
      log_.Warn("accepting a folder failed", {{"folder", name}, {"err", added.error()}});
      return nullptr;
    }
    f = *added;
  }
  log_.Info("syncing a folder another device shares", {{"folder", name}, {"path", f->Cfg.Path}});
  base::Ctx run;
  {
    base::MutexLock lock(mu_);
    run = runCtx_;
  }
  if (run && !run->Done()) startFolder(f, run);
  if (cfg_.OnFoldersChanged) cfg_.OnFoldersChanged(Folders());
  for (const auto& p : peers_->All()) sendFolders(p->Peer);
  return f;
}

}  // namespace veltrane::engine
