// The Runner's share links: one engine and Room per running link, kept in line
// with the configuration, their expiry and the folders they draw from.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/runner.h"
#include "app/shares.h"
#include "base/file.h"

namespace veltrane::app {

using namespace std::chrono_literals;

namespace {

constexpr auto kExpiryTick = 60s;

// What a link's engine is made from: a change of any of it restarts the link.
// The storage it hands out links for is part of it: links must stop being made
// with settings that were switched off or replaced.
std::string ShareSignature(const Config& c, const Share& s,
                           const std::vector<FolderConfig>& folders, bool storage) {
  base::OrderedJson j;
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& f : folders) list.push_back(EncodeFolder(f));
  j["folders"] = std::move(list);
  j["name"] = s.Name;
  j["device"] = c.DeviceName;
  if (storage && c.Storage) {
    j["storage"] = {c.Storage->Endpoint, c.Storage->Bucket, c.Storage->Prefix, c.Storage->AccessKey,
                    c.Storage->SecretProtected};
  }
  return j.dump();
}

bool Contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

std::vector<FolderConfig> Runner::shareSourcesLocked() const {
  std::vector<FolderConfig> out = engine_ ? engine_->Folders() : config_.Folders;
  // Folders on the move are not served: their files are between two places.
  std::erase_if(
      out, [this](const FolderConfig& f) REQUIRES(mu_) { return Contains(movingFolders_, f.ID); });
  return out;
}

void Runner::reconcileSharesLocked() {
  std::vector<std::string> tried;  // links this call opened: one that failed waits for the next
  for (;;) {
    std::vector<std::shared_ptr<ShareRun>> stale;
    std::vector<ShareStart> starts;
    if (started_) {
      const Config& c = config_;
      const auto sources = shareSourcesLocked();
      const int64_t now = base::NowMillis();
      std::map<std::string, std::pair<const Share*, std::vector<FolderConfig>>> wanted;
      for (const auto& s : c.Shares) {
        if (ShareExpired(s, now)) continue;
        auto folders = ShareFolders(sources, s);
        if (folders.empty()) continue;
        wanted.emplace(s.ID, std::make_pair(&s, std::move(folders)));
      }
      for (auto it = shares_.begin(); it != shares_.end();) {
        auto w = wanted.find(it->first);
        if (w != wanted.end() &&
            it->second->Signature ==
                ShareSignature(c, *w->second.first, w->second.second, cloud_ != nullptr)) {
          ++it;
          continue;
        }
        stale.push_back(it->second);
        stoppingShares_.push_back(it->first);
        it = shares_.erase(it);
      }
      for (auto& [id, w] : wanted) {
        // A link whose old engine still ends starts once it has: they would share
        // a state directory. One that another call is opening is left to it.
        if (shares_.contains(id) || Contains(stoppingShares_, id) ||
            Contains(startingShares_, id) || Contains(tried, id)) {
          continue;
        }
        std::string sig = ShareSignature(c, *w.first, w.second, cloud_ != nullptr);
        starts.push_back(shareStartLocked(c, *w.first, std::move(w.second), std::move(sig)));
        startingShares_.push_back(id);
        tried.push_back(id);
      }
    } else {
      for (auto& [id, run] : shares_) {
        stale.push_back(run);
        stoppingShares_.push_back(id);
      }
      shares_.clear();
    }
    if (stale.empty() && starts.empty()) {
      // A stop also waits for the links another call is opening: they see it and
      // never run.
      if (!started_) cv_.Wait(mu_, [this]() REQUIRES(mu_) { return startingShares_.empty(); });
      return;
    }
    if (!stale.empty()) stopSharesLocked(std::move(stale));
    if (!starts.empty()) openSharesLocked(std::move(starts));
    // The configuration may have changed while the lock was released, and links
    // that were restarting can start now: look again.
  }
}

Runner::ShareStart Runner::shareStartLocked(const Config& c, const Share& s,
                                            std::vector<FolderConfig> folders,
                                            std::string signature) const {
  ShareStart st;
  st.ID = s.ID;
  st.Signature = std::move(signature);
  st.Log = log_.With({{"share", s.ID.substr(0, 6)}});
  engine::Config& ec = st.Engine;
  ec.DeviceID = c.DeviceID + "-" + s.ID.substr(0, 8);
  ec.DeviceName = c.DeviceName;
  ec.StateDir = base::JoinPath(base::JoinPath(dir_, "shares"), s.ID);
  ec.Folders = std::move(folders);
  // Visitors relay within the links' part of the allowance, counted in the whole.
  ec.Relay = shareRelay_;
  // Visitors may fetch from the bucket, through links that end with the share
  // link and hold an hour at most (a link can be removed at any time).
  ec.Cloud = cloud_;
  ec.CloudLinksUntil = [expires = s.Expires] {
    const int64_t hour = base::NowMillis() + 3600000;
    return expires > 0 ? std::min(expires, hour) : hour;
  };
  ec.Logger = st.Log;
  room::Config& rc = st.Room;
  rc.Origin = c.Origin;
  rc.Room = ShareRoom(s);
  rc.Name = c.DeviceName;
  rc.Key = c.Key;
  rc.Caps = {"files", "sync/1"};
  const char* force = std::getenv("VELTRANE_FORCE_RELAY");
  rc.ForceRelay = force && *force;
  rc.LoopbackOnly = opts_.LoopbackOnly;
  return st;
}

void Runner::openSharesLocked(std::vector<ShareStart> starts) {
  struct Opened {
    std::shared_ptr<ShareRun> Run;
    std::shared_ptr<room::Room> Room;
  };
  std::vector<Opened> opened;
  {
    // The engines open their folders' indexes without the lock.
    base::MutexUnlock unlocked(mu_);
    for (auto& st : starts) {
      auto made = openEngine(std::move(st.Engine));
      if (!made) {
        st.Log.Error("a share link could not start", {{"err", made.error()}});
        opened.push_back({});
        continue;
      }
      auto rm = room::Room::New(*made, st.Log.With({{"room", "share"}}), st.Room);
      (*made)->Attach(room::Room::Runner(rm));
      auto run = std::make_shared<ShareRun>();
      run->ID = st.ID;
      run->Signature = std::move(st.Signature);
      run->Engine = *made;
      run->Ctx = base::Context::WithCancel(base::Context::Background());
      opened.push_back({std::move(run), std::move(rm)});
    }
  }
  if (!started_) {
    // Stopped while they opened: they never run (a start opens them afresh), and go
    // without the lock before the stop is over.
    base::MutexUnlock unlocked(mu_);
    opened.clear();
  }
  for (auto& o : opened) {
    if (!o.Run) continue;
    tasks_.Go([this, run = o.Run, rm = o.Room] {
      (void)run->Engine->Run(run->Ctx);
      base::MutexLock lock(mu_);
      run->Running = false;
      cv_.NotifyAll();
    });
    shares_.emplace(o.Run->ID, std::move(o.Run));
  }
  for (const auto& st : starts) {
    auto it = std::find(startingShares_.begin(), startingShares_.end(), st.ID);
    if (it != startingShares_.end()) startingShares_.erase(it);
  }
  cv_.NotifyAll();
}

void Runner::stopSharesLocked(std::vector<std::shared_ptr<ShareRun>> runs) {
  for (const auto& r : runs) r->Ctx->Cancel();
  bool logged = false;
  auto ended = [&runs] {
    return std::none_of(runs.begin(), runs.end(), [](const auto& r) { return r->Running; });
  };
  while (!cv_.WaitFor(mu_, 5s, ended)) {
    if (!logged) log_.Warn("a share link is still stopping");
    logged = true;
  }
  std::vector<std::string> ids;
  for (const auto& r : runs) ids.push_back(r->ID);
  {
    // The engines go without the lock (they join their threads), and before their
    // links may start again.
    base::MutexUnlock unlocked(mu_);
    runs.clear();
  }
  for (const auto& id : ids) {
    auto it = std::find(stoppingShares_.begin(), stoppingShares_.end(), id);
    if (it != stoppingShares_.end()) stoppingShares_.erase(it);
  }
}

base::Status Runner::ChangeShares(const std::function<base::Status(Config&)>& fn) {
  // changeMu_ keeps a Change that is waiting for its engine from installing a
  // copy made before this change.
  base::MutexLock changing(changeMu_);
  if (auto st = takeHandEdit(); !st) return st;
  if (auto old = commit(fn, false); !old) return base::Fail(old.error());
  std::vector<std::string> kept;
  {
    base::MutexLock lock(mu_);
    reconcileSharesLocked();
    for (const auto& [id, run] : shares_) kept.push_back(id);
    kept.insert(kept.end(), stoppingShares_.begin(), stoppingShares_.end());
    kept.insert(kept.end(), startingShares_.begin(), startingShares_.end());
    for (const auto& s : config_.Shares) kept.push_back(s.ID);
  }
  // Under changeMu_ no link that is not kept can be started meanwhile: that takes
  // a change of the configuration.
  removeStaleShareDirs(kept);
  return base::Ok();
}

void Runner::removeStaleShareDirs(const std::vector<std::string>& kept) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base::JoinPath(dir_, "shares"), ec)) {
    if (Contains(kept, e.path().filename().string())) continue;
    std::error_code rm;
    fs::remove_all(e.path(), rm);
    if (rm) log_.Warn("a stopped link's files could not be removed", {{"err", rm.message()}});
  }
}

void Runner::watchExpiry(const base::Ctx& ctx) {
  while (ctx->Sleep(kExpiryTick)) {
    base::MutexLock lock(mu_);
    if (started_) reconcileSharesLocked();
  }
}

std::vector<ShareState> Runner::shareStates(
    const Config& c, const std::vector<FolderConfig>& folders,
    const std::map<std::string, std::shared_ptr<engine::Engine>>& running) {
  std::vector<ShareState> out;
  const int64_t now = base::NowMillis();
  for (const auto& s : c.Shares) {
    ShareState st;
    st.Share = s;
    st.Link = ShareLink(c.Origin, s);
    st.Expired = ShareExpired(s, now);
    for (const auto& f : s.Files) {
      auto folder = std::find_if(folders.begin(), folders.end(),
                                 [&](const FolderConfig& x) { return x.ID == f.FolderID; });
      struct stat sb {};
      if (folder == folders.end() ||
          ::lstat(base::JoinPath(folder->Path, f.Path).c_str(), &sb) != 0) {
        st.Missing.push_back(f.Path);
      }
    }
    if (auto r = running.find(s.ID); r != running.end()) {
      st.Visitors = static_cast<int64_t>(r->second->Status().Devices.size());
    }
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace veltrane::app
