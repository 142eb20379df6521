#include "engine/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <tuple>

#include "base/file.h"

namespace veltrane::engine {

using namespace std::chrono_literals;

bool FolderState::Takes(std::string_view path, bool deletion) const {
  if (Cfg.Access.empty()) return true;
  if (Cfg.Access == "edit") return !deletion && Index->Allowed(path);
  return false;
}

std::string FolderState::Full(std::string_view rel) const {
  return base::JoinPath(Cfg.Path, rel);
}

Engine::Engine(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.Settle.count() == 0) cfg_.Settle = 500ms;
  if (cfg_.FullScanEvery.count() == 0) cfg_.FullScanEvery = 10min;
  if (cfg_.TrashDays <= 0) cfg_.TrashDays = kTrashDays;
  log_ = cfg_.Logger.value_or(base::Logger());
  allPaused_->store(cfg_.Paused);
  shell_ = cfg_.Shell ? cfg_.Shell : std::make_shared<NoopShell>();
  cfg_.Shell = shell_;
  CloudMirror::Hooks ch;
  ch.Folders = [this] { return folderList(); };
  ch.HashesFor = [this](const std::string& fid) { return transfers_->HashesFor(fid); };
  ch.UnchangedOnDisk = [this](const FolderState& f, const std::optional<index::Record>& r) {
    return unchangedOnDisk(f, r);
  };
  ch.StateDir = cfg_.StateDir;
  ch.Log = log_;
  cloud_ = std::make_unique<CloudMirror>(cfg_.Cloud, cfg_.CloudUpload, std::move(ch));
  trash_ = std::make_unique<Trash>(cfg_.StateDir, log_);
  engine::Transfers::Hooks hooks;
  hooks.Cloud = cloud_.get();
  hooks.Trash = trash_.get();
  hooks.LinksUntil = cfg_.CloudLinksUntil;
  hooks.DeleteLocal = [this](const std::shared_ptr<FolderState>& f, const index::Entry& e) {
    return deleteLocal(f, e);
  };
  hooks.Redecide = [this](const std::shared_ptr<FolderState>& f, const index::Entry& e) {
    applyRemote(f, e);
  };
  hooks.Folders = [this] { return folderList(); };
  hooks.Peers = peers_;
  hooks.UnchangedOnDisk = [this](const FolderState& f, const std::optional<index::Record>& r) {
    return unchangedOnDisk(f, r);
  };
  hooks.Changed = [this](const std::string& id) { changedFolder(id); };
  hooks.Relay = cfg_.Relay;
  hooks.Shell = shell_;
  hooks.Log = log_;
  transfers_ = std::make_unique<engine::Transfers>(std::move(hooks));
  uploads_ = std::make_unique<UploadLedger>(
      cfg_.StateDir.empty() ? "" : base::JoinPath(cfg_.StateDir, "uploads.json"), cfg_.Uploads);
}

base::Result<std::shared_ptr<Engine>> Engine::New(Config cfg) {
  std::shared_ptr<Engine> e(new Engine(std::move(cfg)));
  for (const auto& c : e->cfg_.Folders) {
    auto f = e->addFolder(c);
    if (!f) return base::Fail(f.error());
  }
  return e;
}

Engine::~Engine() {
  base::Ctx run;
  {
    base::MutexLock lock(mu_);
    run = runCtx_;
  }
  if (run) run->Cancel();
  tasks_.Wait();
  transfers_->Shutdown();  // pieces being served call back into the engine
}

void Engine::Attach(RoomRunner room) {
  room_ = std::move(room);
}

void Engine::go(std::function<void()> fn) {
  {
    base::MutexLock lock(runMu_);
    running_++;
  }
  tasks_.Go([this, fn = std::move(fn)] {
    fn();
    {
      base::MutexLock lock(runMu_);
      running_--;
    }
    runCv_.NotifyAll();
  });
}

base::Result<std::shared_ptr<FolderState>> Engine::addFolder(const FolderConfig& c) {
  auto idx =
      index::Folder::Open(base::JoinPath(cfg_.StateDir, "index-" + c.ID + ".json"), c.ID, c.Name);
  if (!idx) return base::Fail(idx.error());
  struct stat st {};
  if (::stat(c.Path.c_str(), &st) != 0 && (*idx)->LiveCount() > 0) {
    // A folder that held files is gone (a drive not mounted, a move cut short): an
    // empty folder made here would make the next scan delete every file everywhere.
    // It is left missing; scans fail and record nothing until it comes back.
    log_.Warn("a synced folder is missing; waiting for it to come back",
              {{"folder", c.Name}, {"path", c.Path}});
  } else if (auto made = base::MkdirAll(c.Path, 0755); !made) {
    return base::Fail(made.error());
  }
  trash_->AddFolder(c.ID, c.Path);
  if (!c.Only.empty()) (*idx)->Limit(c.Only);
  if (c.Access == "send") (*idx)->SendOnly(true);
  auto f = std::make_shared<FolderState>();
  f->Cfg = c;
  f->Index = std::move(*idx);
  f->Paused = c.Paused;
  f->AllPaused = allPaused_;
  // The device the root was last found on, kept across restarts: a drive that is
  // gone when the program starts is told from the directory left in its place.
  if (auto text = base::ReadFile(rootDevFile(c.ID))) {
    uint64_t dev = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), dev);
    if (ec == std::errc{} && end == text->data() + text->size()) f->RootDev = dev;
  }
  base::MutexLock lock(mu_);
  folders_[c.ID] = f;
  return f;
}

std::string Engine::rootDevFile(std::string_view id) const {
  return base::JoinPath(cfg_.StateDir, "root-" + std::string(id));
}

std::shared_ptr<FolderState> Engine::folder(std::string_view id) const {
  base::MutexLock lock(mu_);
  auto it = folders_.find(id);
  return it == folders_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<FolderState>> Engine::folderList() const {
  std::vector<std::shared_ptr<FolderState>> out;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, f] : folders_) out.push_back(f);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->Cfg.Name < b->Cfg.Name; });
  return out;
}

std::vector<FolderConfig> Engine::Folders() const {
  std::vector<FolderConfig> out;
  for (const auto& f : folderList()) {
    out.push_back(f->Cfg);
    out.back().Paused = f->Paused.load();
  }
  return out;
}

bool Engine::Pause(std::string_view folderID, bool paused) {
  std::vector<std::shared_ptr<FolderState>> resumed;
  if (folderID.empty()) {
    if (allPaused_->exchange(paused) == paused) return true;
    log_.Info(paused ? "sync paused" : "sync resumed");
    if (!paused) {
      for (const auto& f : folderList()) {
        if (!f->IsPaused()) resumed.push_back(f);
      }
    }
  } else {
    auto f = folder(folderID);
    if (!f) return false;
    if (f->Paused.exchange(paused) == paused) return true;
    log_.Info(paused ? "folder paused" : "folder resumed", {{"folder", f->Cfg.Name}});
    if (!f->IsPaused()) resumed.push_back(f);
  }
  for (const auto& f : resumed) resume(f);
  if (!resumed.empty()) transfers_->Kick();
  return true;
}

void Engine::resume(const std::shared_ptr<FolderState>& f) {
  // Announcements and index answers of the paused time were dropped on both
  // sides: each member hears the current sequence and is asked for its index from
  // the mark merged before the pause.
  auto msg = EncodeChanged(f->Cfg.ID, f->Index->Seq());
  for (const auto& peer : peers_->InFolder(f->Cfg.ID)) {
    send(peer, msg);
    if (auto p = peers_->Find(peer->ID())) requestIndex(p, f);
  }
  {
    base::MutexLock lock(f->Mu);
    f->LastSent.clear();
  }
  announceIncoming(f);
}

void Engine::queueSave(const std::string& id) {
  saves_.Offer(id);
}

void Engine::changedFolder(const std::string& id) {
  queueSave(id);
  cloud_->Kick();
  changed_.Offer(id);
}

base::Status Engine::Run(const base::Ctx& ctx) {
  auto run = base::Context::WithCancel(ctx);
  {
    base::MutexLock lock(mu_);
    runCtx_ = run;
  }
  for (const auto& f : folderList()) startFolder(f, run);
  go([this, run] { broadcastLoop(run); });
  go([this, run] { saveLoop(run); });
  go([this, run] { transfers_->Run(run); });
  go([this, run] { cloud_->Run(run); });
  go([this, run] { trash_->Run(run, cfg_.TrashDays); });

  base::Status result;
  if (room_) {
    result = room_(ctx);
  } else {
    ctx->Wait();
    result = base::Fail(ctx->Err());
  }
  if (ctx->Done()) {
    base::MutexLock lock(runMu_);
    if (!runCv_.WaitFor(runMu_, 5s, [this]() REQUIRES(runMu_) { return running_ == 0; })) {
      log_.Warn("the sync did not finish stopping in time");
    }
  }
  return result;
}

StatusReport Engine::Status() const {
  StatusReport st;
  st.Served = transfers_->Served();
  st.ServedBytes = transfers_->ServedBytes();
  st.Paused = allPaused_->load();
  st.Cloud = cloud_->Status();
  std::tie(st.RelayUsed, st.RelayLimit) = RelayUsage(cfg_.Relay);
  for (auto& [name, peer] : peers_->Names()) {
    st.Devices.push_back({name.empty() ? peer->Name() : name, peer->Relayed()});
  }
  std::sort(st.Devices.begin(), st.Devices.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  auto needs = transfers_->Needs();
  const auto now = base::Clock::now();
  for (const auto& f : folderList()) {
    FolderStatus fs{f->Cfg.ID, f->Cfg.Name, f->Cfg.Path};
    if (auto it = needs.find(f->Cfg.ID); it != needs.end()) {
      fs.NeedFiles = it->second.Files;
      fs.NeedBytes = it->second.Bytes;
      fs.Error = it->second.Error;
      fs.DiskFull = it->second.DiskFull;
      fs.Pending = it->second.Jobs;
    }
    {
      // The rate over the time since the previous report (at least a second apart).
      base::MutexLock lock(mu_);
      auto& r = rates_[f->Cfg.ID];
      const int64_t got = f->Received.load();
      const auto dt = std::chrono::duration<double>(now - r.At).count();
      if (r.At == base::TimePoint{}) {
        r = {now, got, 0};
      } else if (dt >= 1.0) {
        r = {now, got, static_cast<int64_t>(static_cast<double>(got - r.Bytes) / dt)};
      }
      fs.Rate = fs.NeedFiles > 0 ? r.Rate : 0;
    }
    fs.Vanished = f->Vanished.load();
    fs.Paused = f->IsPaused();
    fs.Files = static_cast<int64_t>(f->Index->LiveCount());
    {
      base::MutexLock lock(f->Mu);
      for (const auto& [dev, list] : f->Incoming) fs.Incoming += static_cast<int64_t>(list.size());
      for (const auto& s : f->LeftOut)
        fs.LeftOut.push_back({LeftOutReason(s.Why), s.Count, s.First});
    }
    fs.Incoming += static_cast<int64_t>(f->Index->Incoming().size());
    st.Pending += fs.Pending;
    st.Folders.push_back(std::move(fs));
  }
  return st;
}

}  // namespace veltrane::engine
