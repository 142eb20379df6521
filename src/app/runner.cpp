// The Runner's life: loading, starting and stopping the room's engine, changes of
// the configuration, the state report and the network watcher.
#include "app/runner.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "app/datadir.h"
#include "app/folder_rules.h"
#include "app/room_code.h"
#include "app/storage.h"
#include "base/file.h"
#include "base/timer.h"
#include "room/ice.h"

namespace veltrane::app {

using namespace std::chrono_literals;

namespace {

constexpr auto kNetworkTick = 10s;
constexpr auto kNetworkEvery = 300s;

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The system's secret store for this data directory and profile.
std::shared_ptr<platform::Secrets> MakeSecrets(const std::string& dir, const base::Logger& log) {
  platform::SecretOptions o;
  o.Log = log;
  return std::make_shared<platform::Secrets>(dir, Profile(), o);
}

// The room's own Room: the configuration's room, under this device's name.
room::Config RoomConfig(const Config& c, bool loopbackOnly) {
  room::Config rc;
  rc.Origin = c.Origin;
  rc.Room = c.Room;
  rc.Name = c.DeviceName;
  rc.Key = c.Key;
  rc.Caps = {"files", "sync/1"};
  rc.ForceRelay = EnvSet("VELTRANE_FORCE_RELAY");
  rc.LoopbackOnly = loopbackOnly;
  return rc;
}

}  // namespace

Runner::Runner(std::string dir, base::Logger log, Options opts, Config cfg)
    : dir_(std::move(dir)),
      log_(std::move(log)),
      opts_(std::move(opts)),
      relay_(std::make_shared<engine::RelayMeter>(base::JoinPath(dir_, "relay.json"),
                                                  engine::RelayMeter::kDefaultLimit)),
      store_(opts_.Secrets ? opts_.Secrets : MakeSecrets(dir_, log_)),
      config_(std::move(cfg)) {
  diskStamp_ = StampConfig(dir_);
  if (auto text = base::ReadFile(base::JoinPath(dir_, "config.json"))) diskText_ = *text;
}

base::Result<std::shared_ptr<Runner>> Runner::New(std::string dir, base::Logger log, Options opts) {
  auto cfg = LoadConfig(dir);
  if (!cfg) return base::Fail(cfg.error());
  return std::shared_ptr<Runner>(
      new Runner(std::move(dir), std::move(log), std::move(opts), std::move(*cfg)));
}

Runner::~Runner() {
  Stop();
  {
    base::MutexLock lock(mu_);
    if (expiryCtx_) expiryCtx_->Cancel();
  }
  tasks_.Wait();
}

void Runner::Start() {
  base::MutexLock changing(changeMu_);
  bool moving;
  {
    base::MutexLock lock(mu_);
    moving = moving_ && moving_->Active;
  }
  if (auto left = moving ? std::nullopt : RemoveMoveLeftover(dir_)) {
    log_.Info("removed the copy of a move cut short", {{"path", *left}});
  }
  loadSecret();
  base::MutexLock lock(mu_);
  if (!started_) {
    watchCtx_ = base::Context::WithCancel(base::Context::Background());
    tasks_.Go([this, ctx = watchCtx_] { watchNetwork(ctx); });
    tasks_.Go([this, ctx = watchCtx_] { watchConfig(ctx); });
  }
  if (!expiryCtx_) {
    expiryCtx_ = base::Context::WithCancel(base::Context::Background());
    tasks_.Go([this, ctx = expiryCtx_] { watchExpiry(ctx); });
  }
  started_ = true;
  startLocked();
}

void Runner::Stop() {
  base::MutexLock changing(changeMu_);
  base::MutexLock lock(mu_);
  // A move that is cut short would leave folders half at the old place and half
  // at the new one: quitting waits for it.
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return !moving_ || !moving_->Active; });
  started_ = false;
  if (watchCtx_) watchCtx_->Cancel();
  watchCtx_ = nullptr;
  cancelEngineLocked();
  waitEngineLocked();
  reconcileSharesLocked();  // not started: every link stops
}

Config Runner::Current() const {
  base::MutexLock lock(mu_);
  return config_.Clone();
}

base::Result<std::shared_ptr<engine::Engine>> Runner::openEngine(engine::Config ec) const {
  return opts_.NewEngine ? opts_.NewEngine(std::move(ec)) : engine::Engine::New(std::move(ec));
}

void Runner::startLocked() {
  if (!started_) return;
  makeCloudLocked();
  startRoomLocked();
  reconcileSharesLocked();
}

engine::Config Runner::roomEngineConfigLocked(const Config& c, uint64_t gen) {
  engine::Config ec;
  ec.DeviceID = c.DeviceID;
  ec.DeviceName = c.DeviceName;
  ec.StateDir = base::JoinPath(dir_, "state");
  ec.Folders = c.Folders;
  ec.AcceptRoot = c.SendOnly ? "" : c.AcceptRoot;
  for (const auto& f : c.Stopped) ec.Declined.push_back(f.ID);
  ec.Paused = c.Paused;
  ec.TrashDays = c.TrashDays > 0 && c.TrashDays <= 100000 ? static_cast<int>(c.TrashDays) : 0;
  ec.OnFoldersChanged = [this, gen](const std::vector<FolderConfig>& all) {
    onFoldersChanged(gen, all);
  };
  ec.Shell = opts_.Shell;
  ec.Relay = relay_;
  ec.Cloud = cloud_;
  ec.CloudUpload = true;
  ec.CloudOffer = CloudOffer(c.Storage, secretLocked());
  ec.OnCloudOffer = [this, gen, room = c.Room](const std::string& bytes) {
    adoptOffer(gen, room, bytes);
  };
  ec.Logger = log_;
  return ec;
}

void Runner::startRoomLocked() {
  // One engine of the room opens at a time: two would share a state directory.
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return !roomOpening_; });
  if (!started_) return;
  Config c = config_.Clone();
  err_.clear();
  if (!ValidRoom(c.Room)) return;

  const uint64_t gen = ++generation_;
  engine::Config ec = roomEngineConfigLocked(c, gen);

  // The engine opens its folders' indexes without the lock.
  roomOpening_ = true;
  base::Result<std::shared_ptr<engine::Engine>> made = base::Fail("not opened");
  std::shared_ptr<room::Room> rm;
  {
    base::MutexUnlock unlocked(mu_);
    made = openEngine(std::move(ec));
    if (made) {
      rm = room::Room::New(*made, log_.With({{"room", "main"}}), RoomConfig(c, opts_.LoopbackOnly));
      (*made)->Attach(room::Room::Runner(rm));
    }
  }
  const bool stale = gen != generation_ || !started_;
  if (stale) {
    // Stopped or replaced while it opened: it never runs, and goes without the
    // lock before the next engine may open.
    base::MutexUnlock unlocked(mu_);
    rm = nullptr;
    if (made) made->reset();
  }
  roomOpening_ = false;
  cv_.NotifyAll();
  if (stale) return;
  if (!made) {
    err_ = made.error().Text();
    log_.Error("the sync engine could not start", {{"err", made.error()}});
    return;
  }
  std::shared_ptr<engine::Engine> eng = *made;
  // A pause changed while it opened reached no engine (Pause restarts none).
  eng->Pause("", config_.Paused);
  for (const auto& f : config_.Folders) eng->Pause(f.ID, f.Paused);
  member_ = rm;
  engine_ = eng;
  engineCtx_ = base::Context::WithCancel(base::Context::Background());
  engineRunning_ = true;
  tasks_.Go([this, eng, rm, ctx = engineCtx_] {
    (void)eng->Run(ctx);
    base::MutexLock lock(mu_);
    engineRunning_ = false;
    cv_.NotifyAll();
  });
}

void Runner::cancelEngineLocked() {
  if (engineCtx_) engineCtx_->Cancel();
  engineCtx_ = nullptr;
  engine_ = nullptr;
  generation_++;  // callbacks of the old engine, and an engine still opening, are ignored
}

void Runner::waitEngineLocked() {
  // The engine gives its loops 5 s; a replacement must not start before it has
  // ended, or two engines would share one state directory, folders and part files.
  // The wait releases the lock, so the engine's own callbacks can finish meanwhile
  // (they see the new generation and return); a second stop waits here as well.
  bool logged = false;
  auto ended = [this]() REQUIRES(mu_) { return !engineRunning_ && !roomOpening_; };
  while (!ended()) {
    if (!cv_.WaitFor(mu_, 5s, ended) && !logged) {
      log_.Warn("the sync engine is still stopping");
      logged = true;
    }
  }
}

void Runner::restart() {
  base::MutexLock lock(mu_);
  waitEngineLocked();
  startLocked();
}

base::Result<Config> Runner::commit(const std::function<base::Status(Config&)>& fn, bool restart) {
  base::MutexLock writing(saveMu_);
  if (!diskIsOursLocked()) {
    // Edited by hand since the changer looked: it is taken in first.
    configAsk_.Notify();
    return base::Fail("config.json 剛被手動修改，請再試一次");
  }
  Config next = Current();
  if (auto st = fn(next); !st) return base::Fail(st.error());
  if (auto st = next.Save(dir_); !st) return base::Fail(st.error());
  noteSavedLocked(next);
  base::MutexLock lock(mu_);
  // No other change came in between: every change of config_ holds saveMu_.
  Config old = std::exchange(config_, std::move(next));
  // The old engine stops taking part at once: a folder list it reports from now on
  // must not replace the one just saved.
  if (restart) cancelEngineLocked();
  return old;
}

base::Status Runner::amend(const std::function<bool(Config&)>& fn) {
  base::MutexLock writing(saveMu_);
  Config copy;
  {
    base::MutexLock lock(mu_);
    if (!fn(config_)) return base::Ok();
    copy = config_.Clone();
  }
  if (!diskIsOursLocked()) {
    // The change stays in memory; the hand edit is looked at first.
    log_.Warn("the settings are not saved: config.json was edited by hand");
    configAsk_.Notify();
    return base::Fail("config.json 已被手動修改，設定沒有儲存");
  }
  auto st = copy.Save(dir_);
  if (!st) log_.Warn("saving the settings failed", {{"err", st.error()}});
  if (st) noteSavedLocked(copy);
  return st;
}

void Runner::onFoldersChanged(uint64_t gen, const std::vector<FolderConfig>& all) {
  // An engine of a room the user has left since must not write its folder list
  // into the new room's configuration.
  (void)amend([&](Config& c) REQUIRES(mu_) {
    if (gen != generation_) return false;
    std::vector<FolderConfig> next = all;
    // A folder's pause is the configuration's: one being saved by Pause has not
    // reached the engine yet.
    for (auto& f : next) {
      auto it = std::find_if(c.Folders.begin(), c.Folders.end(),
                             [&](const FolderConfig& g) { return g.ID == f.ID; });
      if (it != c.Folders.end()) f.Paused = it->Paused;
    }
    c.Folders = std::move(next);
    return true;
  });
}

base::Status Runner::Change(const std::function<base::Status(Config&)>& fn) {
  base::MutexLock changing(changeMu_);
  {
    // A move starts only under changeMu_: this answer holds until the change is in.
    base::MutexLock lock(mu_);
    if (moving_ && moving_->Active) return base::Fail(std::string(kMovingMessage));
  }
  if (auto st = takeHandEdit(); !st) return st;
  std::string kept;  // the secret the new record refers to
  auto old = commit(
      [&](Config& c) -> base::Status {
        if (auto st = fn(c); !st) return st;
        kept = c.Storage ? c.Storage->SecretProtected : "";
        return base::Ok();
      },
      true);
  if (!old) return base::Fail(old.error());
  restart();
  // A secret the new record no longer refers to (settings replaced, switched off
  // or forgotten with the room they came from) leaves the store.
  if (old->Storage && !old->Storage->SecretProtected.empty() &&
      old->Storage->SecretProtected != kept) {
    forgetSecret(old->Storage->SecretProtected);
  }
  return base::Ok();
}

base::Status Runner::Pause(const std::string& folderID, bool paused) {
  base::MutexLock changing(changeMu_);
  if (auto st = takeHandEdit(); !st) return st;
  auto old = commit(
      [&](Config& c) -> base::Status {
        if (folderID.empty()) {
          c.Paused = paused;
          return base::Ok();
        }
        auto it = std::find_if(c.Folders.begin(), c.Folders.end(),
                               [&](const FolderConfig& f) { return f.ID == folderID; });
        if (it == c.Folders.end())
          return base::Fail("找不到這個資料夾", base::ErrorKind::kNotFound);
        it->Paused = paused;
        return base::Ok();
      },
      false);
  if (!old) return base::Fail(old.error());
  std::shared_ptr<engine::Engine> eng;
  {
    base::MutexLock lock(mu_);
    eng = engine_;
  }
  // An engine published after the commit took the pause from the configuration.
  if (eng) eng->Pause(folderID, paused);
  return base::Ok();
}

State Runner::Report() const {
  State s;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<room::Room> member;
  Config c;
  std::vector<FolderConfig> sources;
  std::map<std::string, std::shared_ptr<engine::Engine>> links;
  bool opening;
  {
    base::MutexLock lock(mu_);
    opening = roomOpening_;
    c = config_.Clone();
    s.Error = err_;
    if (s.Error.empty() && network_.NoIce && !config_.Room.empty()) s.Error = kNoIceMessage;
    s.Storage = StorageView(config_.Storage, StorageFilled(config_.Storage) && secretLocked());
    eng = engine_;
    member = member_;
    s.Network = network_;
    s.Moving = moving_;
    sources = engine_ ? engine_->Folders() : config_.Folders;
    for (const auto& [id, run] : shares_) links.emplace(id, run->Engine);
  }
  s.Shares = shareStates(c, sources, links);
  // An engine that opens its folders' indexes runs in a moment.
  s.Running = eng != nullptr || opening;
  s.Room = c.Room;
  if (!c.Room.empty()) s.Web = room::TrimOrigin(c.Origin) + "/veltrane/" + c.Room;
  s.AcceptRoot = c.AcceptRoot;
  s.Version = opts_.Version;
  if (opts_.Updates) {
    s.Update = opts_.Updates();
  } else {
    s.Update.State = "off";
  }
  s.Background = opts_.BackgroundInstalled ? opts_.BackgroundInstalled() : false;
  if (opts_.ErrorReports) s.ErrorReports = opts_.ErrorReports();
  auto [used, limit] = relay_->Usage();
  s.RelayUsed = used;
  s.RelayLimit = limit;
  s.RelayQuota = member && member->RelayQuotaUsed();
  s.Device = c.DeviceName;
  s.Paused = c.Paused;
  if (eng) {
    s.Sync = eng->Status();
    s.Folders = eng->Folders();
  } else {
    s.Sync.RelayUsed = used;
    s.Sync.RelayLimit = limit;
    if (!c.Folders.empty()) s.Folders = c.Folders;
  }
  if (s.Folders) {
    for (const auto& f : *s.Folders) {
      std::error_code ec;
      if (!std::filesystem::is_directory(f.Path, ec)) s.MissingFolders.push_back(f.ID);
    }
  }
  return s;
}

void Runner::CheckNetwork(bool full) {
  {
    base::MutexLock lock(mu_);
    networkAgain_ = true;
    networkFull_ = networkFull_ || full;
    network_.Checking = true;
  }
  networkAsk_.Notify();
}

bool Runner::networkWanted() {
  base::MutexLock lock(mu_);
  bool again = networkAgain_;
  networkAgain_ = false;
  return again;
}

void Runner::watchNetwork(const base::Ctx& ctx) {
  std::string last;
  std::optional<base::TimePoint> lastAt;
  while (!ctx->Done()) {
    auto now = base::Clock::now();
    std::string summary = opts_.Addresses ? opts_.Addresses() : std::string();
    bool due = !lastAt || summary != last || now - *lastAt >= kNetworkEvery;
    if (!due) due = networkWanted();
    if (due) {
      checkNetwork(ctx);
      last = summary;
      lastAt = now;
    }
    networkAsk_.WaitUntil(ctx, base::Clock::now() + kNetworkTick);
  }
}

void Runner::checkNetwork(const base::Ctx& ctx) {
  std::string origin;
  bool full;
  std::string before;
  {
    base::MutexLock lock(mu_);
    network_.Checking = true;
    origin = config_.Origin;
    full = networkFull_;
    networkFull_ = false;
    networkAgain_ = false;
    before = network_.Checked ? network_.Kind : "";
  }
  NetworkState got;
  if (opts_.Check) got = opts_.Check(ctx, origin, full);
  base::MutexLock lock(mu_);
  if (!got.Routes) {
    got.Routes = network_.Routes;
    got.RoutesChecked = network_.RoutesChecked;
  }
  got.Checking = false;
  network_ = got;
  if (got.Kind != before) log_.Info("network checked", {{"kind", got.Kind}});
}

base::Status Runner::SetAcceptRoot(const std::string& typed, bool move,
                                   std::function<void(const FolderConfig&)> forget) {
  base::MutexLock changing(changeMu_);
  Config cur;
  {
    base::MutexLock lock(mu_);
    if (moving_ && moving_->Active) return base::Fail(std::string(kMovingMessage));
  }
  if (auto st = takeHandEdit(); !st) return st;
  {
    base::MutexLock lock(mu_);
    cur = config_.Clone();
  }
  // Under changeMu_ nothing else changes the place or starts a move meanwhile.
  auto place = CheckAcceptRoot(typed, dir_, cur);
  if (!place) return base::Fail(place.error());
  if (!cur.AcceptRoot.empty() && SamePath(*place, cur.AcceptRoot)) return base::Ok();
  auto received = ReceivedFolders(cur);
  if (move && !received.empty()) {
    base::MutexLock lock(mu_);
    moving_ = MoveState{*place, 0, static_cast<int64_t>(received.size()), true, ""};
    // The move starts only once the engine and the links that serve these folders
    // have ended: nothing may write into the folders while they move (a visitor's
    // upload on an "edit" link would be lost with the old copy).
    cancelEngineLocked();
    waitEngineLocked();
    movingFolders_.clear();
    for (const auto& f : received) movingFolders_.push_back(f.ID);
    reconcileSharesLocked();
    tasks_.Go([this, from = cur.AcceptRoot, to = *place, received = std::move(received),
               forget = std::move(forget)]() mutable {
      moveReceived(std::move(from), std::move(to), std::move(received), std::move(forget));
    });
    return base::Ok();
  }
  auto old = commit(
      [&](Config& c) {
        c.AcceptRoot = *place;
        return base::Ok();
      },
      true);
  if (!old) return base::Fail(old.error());
  {
    base::MutexLock lock(mu_);
    moving_.reset();
  }
  restart();
  return base::Ok();
}

void Runner::moveReceived(std::string from, std::string to, std::vector<FolderConfig> folders,
                          std::function<void(const FolderConfig&)> forget) {
  std::vector<std::string> taken;
  {
    base::MutexLock lock(mu_);
    for (const auto& f : config_.Folders) taken.push_back(f.Path);
  }
  std::string message;
  bool all = true, any = false;
  for (const auto& f : folders) {
    std::string rel = std::filesystem::path(f.Path).lexically_relative(from).string();
    if (rel.empty() || rel == "." || rel.starts_with("..")) {
      rel = std::filesystem::path(f.Path).filename().string();
    }
    std::string target = FreePlace(base::JoinPath(to, rel), taken);
    taken.push_back(target);
    if (forget) forget(f);
    log_.Info("moving a received folder", {{"folder", f.Name}, {"from", f.Path}, {"to", target}});
    // The new path is saved at once: a quit, a crash or a failed save later must
    // not leave the configuration pointing at the emptied old place.
    auto savePath = [&] {
      (void)amend([&](Config& c) {
        for (auto& g : c.Folders) {
          if (g.ID == f.ID) g.Path = target;
        }
        return true;
      });
    };
    // A copy cut short by a crash is removed at the next start.
    if (auto noted = NoteMove(dir_, target); !noted) {
      log_.Warn("the move could not be noted", {{"err", noted.error()}});
    }
    auto st = MoveTree(f.Path, target, [&] {
      savePath();
      EndMove(dir_);
    });
    EndMove(dir_);
    if (!st && st.error().Kind() == base::ErrorKind::kLeftBehind) {
      log_.Warn("a moved folder left files at the old place",
                {{"folder", f.Name}, {"err", st.error()}});
      message = "「" + f.Name +
                "」已搬到新位置，但原位置有些檔案刪不掉（可能正在使用），請之後自己刪除：" + f.Path;
    } else if (!st) {
      log_.Warn("moving a received folder failed", {{"folder", f.Name}, {"err", st.error()}});
      message = "「" + f.Name + "」沒有搬成功，仍留在原位置繼續同步：" + st.error().Text();
      all = false;
      break;
    }
    any = true;
    savePath();
    base::MutexLock lock(mu_);
    moving_->Done++;
  }
  auto saved = amend([&](Config& c) {
    if (all || any) c.AcceptRoot = to;
    return true;
  });
  base::MutexLock lock(mu_);
  moving_->Active = false;
  moving_->Error = !message.empty() ? message : saved ? "" : saved.error().Text();
  movingFolders_.clear();
  cv_.NotifyAll();
  startLocked();
}

}  // namespace veltrane::app
