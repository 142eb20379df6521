// Runner: owns the live configuration and everything built from it: the room's
// sync engine with its Room, one engine and Room per running share link, the relay
// meter shared by every engine, and the network watcher. Every change of the configuration goes
// through it: the changed copy is saved first, then what depends on it is restarted.
//
// config.json edited by hand while the program runs is noticed by its stamp (every
// 2 s, and before every change and save): an edit that reads and passes CheckConfig
// is taken in as a change; one that does not is refused with a log line and stays
// on disk as it is. Nothing is saved over a hand edit that has not been taken in:
// the page's changes are refused with the reason until the file is fixed, and the
// engines' own changes stay in memory until then.
//
// Thread-safety: every public method may be called from any thread. Three mutexes,
// always taken in this order:
//  - changeMu_ serialises the changers (Start, Stop, Change, ChangeShares,
//    SetAcceptRoot) from their first read of the configuration to the start of the
//    new engines. It is held over file I/O and while engines stop; engine callbacks
//    never take it.
//  - saveMu_ is the configuration's one writer: config_ changes only in the hands
//    of its holder (with mu_ held as well; reading it takes mu_ alone), who saves
//    the copy and installs it in one go. Changes made through the API save first
//    and install after (commit: a failed save changes nothing); engine callbacks
//    and moves install first and then save (amend: a failed save is logged). So
//    no change is lost between a read and its install, and saves never reorder:
//    config.json holds the newest configuration. It is held over the write of
//    config.json, never while waiting for an engine.
//  - mu_ guards the state in memory: config_, started_, the room's engine slot
//    (engine_, member_, engineCtx_, engineRunning_, roomOpening_, generation_,
//    err_), the links (shares_, stoppingShares_, startingShares_), cloud_, secrets_,
//    network_ and its flags, moving_, movingFolders_, watchCtx_ and expiryCtx_. It
//    is never held over file I/O (saving config.json, an engine opening its
//    folders' indexes, removing a link's files) nor while an engine stops (the
//    waits release it), so Report and Current answer while engines start and stop.
//    It is taken before any engine's or room's own lock, never after.
// An engine is opened with mu_ released and published under it only when no stop
// came meanwhile (for the room's engine: its generation is still the newest); one
// room engine opens at a time (roomOpening_), and a link that is opening
// (startingShares_) is not opened twice. Engines call back into the Runner (folder
// list, storage offers) without holding a lock of their own. Start and Stop may
// block for as long as an engine takes to stop. The compiler checks these rules:
// members are GUARDED_BY mu_, the *Locked methods REQUIRE it (they let go of it
// with a base::MutexUnlock where they open or drop engines, and while they wait),
// and the methods that take a lock EXCLUDE it (scripts/check-threads.sh).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/shares.h"
#include "app/state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task_set.h"
#include "engine/engine.h"
#include "engine/relay_meter.h"
#include "platform/secret.h"
#include "room/room.h"

namespace veltrane::app {

// The message of a change refused while received folders are being moved.
inline constexpr std::string_view kMovingMessage = "正在搬移收到的資料夾，請等搬完再改設定";
// The state's error while the origin gives no ICE servers and a room is set.
inline constexpr std::string_view kNoIceMessage =
    "來源伺服器沒有提供 ICE 伺服器，無法連線到其他裝置。請聯絡來源伺服器的管理者。";

class Runner {
 public:
  struct Options {
    // The program's version text.
    std::string Version;
    // The updater's report; none: updates are off.
    std::function<app::UpdateStatus()> Updates;
    // Whether the program starts at sign-in.
    std::function<bool()> BackgroundInstalled;
    // Whether error reports are on.
    std::function<bool()> ErrorReports;
    // Desktop hooks handed to engines; none: the no-op shell.
    std::shared_ptr<engine::Shell> Shell;
    // Gather loopback candidates only (tests and the offline quick start).
    bool LoopbackOnly = false;
    // Runs one network check against the origin (the probe and, when full, the
    // route check); the Runner keeps earlier routes when it made no route check.
    std::function<NetworkState(const base::Ctx&, const std::string& origin, bool full)> Check;
    // A summary of this computer's addresses; a change asks for a check.
    std::function<std::string()> Addresses;
    // Where secrets are kept; none: the system's store for this data directory.
    std::shared_ptr<platform::Secrets> Secrets;
    // Opens an engine (it opens its folders' indexes); none: engine::Engine::New.
    std::function<base::Result<std::shared_ptr<engine::Engine>>(engine::Config)> NewEngine;
  };

  // Loads (and completes) config.json; starts nothing.
  static base::Result<std::shared_ptr<Runner>> New(std::string dir, base::Logger log, Options opts);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the network watcher and the room's engine.
  void Start() EXCLUDES(changeMu_, mu_);
  // Stops the network watcher and the room's engine, waiting for it to end.
  void Stop() EXCLUDES(changeMu_, mu_);

  // A copy of the live configuration.
  Config Current() const EXCLUDES(mu_);
  const std::string& Dir() const { return dir_; }
  const base::Logger& Log() const { return log_; }

  // Applies fn to a copy of the configuration, saves the copy, installs it and
  // restarts the room's engine. fn's error or a save error changes nothing.
  base::Status Change(const std::function<base::Status(Config&)>& fn) EXCLUDES(changeMu_, mu_);

  // Pauses or resumes the folder with that id, or the whole program for an empty
  // id: saved in config.json and handed to the running engine, which keeps
  // running (its members stay connected).
  base::Status Pause(const std::string& folderID, bool paused) EXCLUDES(changeMu_, mu_);

  // The report for the settings page.
  State Report() const EXCLUDES(mu_);

  // Asks the network watcher for a check; full adds the route check.
  void CheckNetwork(bool full) EXCLUDES(mu_);

  // Applies fn to a copy of the configuration, saves it, installs it and brings the
  // running share links in line with it; the room's engine keeps running, and a
  // move of received folders does not hold it up.
  base::Status ChangeShares(const std::function<base::Status(Config&)>& fn)
      EXCLUDES(changeMu_, mu_);

  // The storage form of the settings page.
  struct StorageForm {
    std::string Endpoint, Region, Bucket, Prefix, AccessKey, SecretKey;
    bool Share = true;
  };
  // Tests the bucket (up to 30 s, without the lock), keeps the secret in the
  // secret store and saves the settings; answers the CORS warning, if any. An
  // empty secret keeps the stored one when the access key is the stored one.
  base::Result<std::string> SaveStorage(const StorageForm& form) EXCLUDES(changeMu_, mu_);
  // Switches the storage off: a record that only says so (and when), which the
  // other devices of the room take when they share the settings.
  base::Status RemoveStorage() EXCLUDES(changeMu_, mu_);

  // Changes the place for received folders. With move, the received folders move
  // along on a task of its own while the room's engine is stopped; forget is
  // called with each folder before it moves.
  base::Status SetAcceptRoot(const std::string& typed, bool move,
                             std::function<void(const FolderConfig&)> forget)
      EXCLUDES(changeMu_, mu_);

 private:
  Runner(std::string dir, base::Logger log, Options opts, Config cfg);

  base::Result<std::shared_ptr<engine::Engine>> openEngine(engine::Config ec) const;
  // Starts the room's engine and the links when started_; mu_ is held on entry and
  // on return, and released while engines open.
  void startLocked() REQUIRES(mu_);
  void startRoomLocked() REQUIRES(mu_);
  // What the room's engine of generation gen is made from.
  engine::Config roomEngineConfigLocked(const Config& c, uint64_t gen) REQUIRES(mu_);
  // Cancels the room's engine, if any, and ignores it from here on.
  void cancelEngineLocked() REQUIRES(mu_);
  // Waits until the cancelled engine has ended and none is opening (the
  // replacement must not share its folders, indexes and part files with it).
  void waitEngineLocked() REQUIRES(mu_);
  // After a change: waits for the old engine, then starts the new ones.
  void restart() EXCLUDES(mu_);
  // Saves fn's change of a copy of the configuration, then installs it; with
  // restart, the room's engine is cancelled as it is installed. Answers the
  // configuration it replaced; fn's error or a failed save changes nothing.
  base::Result<Config> commit(const std::function<base::Status(Config&)>& fn, bool restart)
      EXCLUDES(saveMu_, mu_);
  // Changes the live configuration with fn under mu_ (false: fn changed nothing),
  // then saves it; a failed save is logged and answered. A fn that reads the
  // Runner's own state says so: [&](Config& c) REQUIRES(mu_) { ... }.
  base::Status amend(const std::function<bool(Config&)>& fn) EXCLUDES(saveMu_, mu_);
  void onFoldersChanged(uint64_t generation, const std::vector<FolderConfig>& all) EXCLUDES(mu_);

  // A running share link.
  struct ShareRun {
    std::string ID;
    std::string Signature;
    std::shared_ptr<engine::Engine> Engine;
    base::Ctx Ctx;
    bool Running = true;  // its engine's Run has not returned yet (under mu_)
  };
  // Starts the links that should run and stops the others (and those whose
  // folders, name or device changed, to start them afresh). Releases the lock
  // while a stopped link's engine ends; a link is never started while an engine
  // of the same link still runs.
  void reconcileSharesLocked() REQUIRES(mu_);
  // What a link's engine and room are made from, taken under mu_.
  struct ShareStart {
    std::string ID;
    std::string Signature;
    base::Logger Log;
    engine::Config Engine;
    room::Config Room;
  };
  ShareStart shareStartLocked(const Config& c, const Share& s, std::vector<FolderConfig> folders,
                              std::string signature) const REQUIRES(mu_);
  // Opens the links' engines without the lock and runs those still wanted.
  void openSharesLocked(std::vector<ShareStart> starts) REQUIRES(mu_);
  // Cancels the runs and waits until their engines have ended.
  void stopSharesLocked(std::vector<std::shared_ptr<ShareRun>> runs) REQUIRES(mu_);
  // The folders links draw from: the room's engine's, else the configuration's.
  std::vector<FolderConfig> shareSourcesLocked() const REQUIRES(mu_);
  void watchExpiry(const base::Ctx& ctx) EXCLUDES(mu_);
  // The links as the page shows them; reads the disk and the links' engines, so
  // called without the lock.
  static std::vector<ShareState> shareStates(
      const Config& c, const std::vector<FolderConfig>& folders,
      const std::map<std::string, std::shared_ptr<engine::Engine>>& running);
  // Removes the files of links not named in kept; called without mu_.
  void removeStaleShareDirs(const std::vector<std::string>& kept);

  // Storage (runner_storage.cpp). Brings a secret in an older or foreign form
  // into this computer's store, and reads the stored secret into the cache.
  void loadSecret() EXCLUDES(mu_);
  // The secret of the live record, if it could be read.
  std::optional<std::string> secretLocked() const REQUIRES(mu_);
  // Makes the storage client of the live record.
  void makeCloudLocked() REQUIRES(mu_);
  // Takes storage settings offered by another device of the room, for the
  // engine of generation gen in that room.
  void adoptOffer(uint64_t gen, const std::string& room, const std::string& bytes) EXCLUDES(mu_);
  // Forgets a stored secret that no record refers to any more.
  void forgetSecret(const std::string& ref) EXCLUDES(mu_);

  void moveReceived(std::string from, std::string to, std::vector<FolderConfig> folders,
                    std::function<void(const FolderConfig&)> forget) EXCLUDES(mu_);
  void watchNetwork(const base::Ctx& ctx);

  // Hand edits of config.json (runner_hand_edit.cpp). Takes a hand edit in as a
  // change, as Change does; answers the refusal of one that cannot be used. Waits
  // while received folders move.
  base::Status takeHandEdit() REQUIRES(changeMu_) EXCLUDES(saveMu_, mu_);
  // Whether config.json still holds what this program last read or wrote (or is
  // gone); a file that only got a new stamp counts as unchanged.
  bool diskIsOursLocked() REQUIRES(saveMu_) EXCLUDES(mu_);
  // Notes c as what config.json now holds, after a save.
  void noteSavedLocked(const Config& c) REQUIRES(saveMu_);
  // Looks for a hand edit every 2 s, and when asked.
  void watchConfig(const base::Ctx& ctx) EXCLUDES(changeMu_, saveMu_, mu_);
  bool networkWanted() EXCLUDES(mu_);
  void checkNetwork(const base::Ctx& ctx) EXCLUDES(mu_);

  const std::string dir_;
  const base::Logger log_;
  const Options opts_;
  const std::shared_ptr<engine::RelayMeter> relay_;
  // The part of relay_ that the share links draw on (share-relay.json): their
  // visitors never use up what the room's computers need.
  const std::shared_ptr<engine::RelayMeter> shareRelay_ =
      std::make_shared<engine::RelayMeter>(base::JoinPath(dir_, "share-relay.json"),
                                           kShareRelayLimit, engine::RelayMeter::Clock{}, relay_);
  const std::shared_ptr<platform::Secrets> store_;

  // The lock order and what each mutex guards: see the top of this file.
  base::Mutex changeMu_ ACQUIRED_BEFORE(saveMu_, mu_);
  base::Mutex saveMu_ ACQUIRED_BEFORE(mu_);
  mutable base::Mutex mu_;
  base::CondVar cv_;  // signalled when an engine's Run, an engine's opening or a move ends
  // Written with saveMu_ held as well (commit, amend).
  Config config_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  std::shared_ptr<engine::Engine> engine_ GUARDED_BY(mu_);
  std::shared_ptr<room::Room> member_ GUARDED_BY(mu_);  // the latest room, kept after a stop
  base::Ctx engineCtx_ GUARDED_BY(mu_);
  bool engineRunning_ GUARDED_BY(mu_) = false;  // its Run has not returned yet
  bool roomOpening_ GUARDED_BY(mu_) = false;    // a room's engine is being opened, without mu_
  // Counts engines; callbacks of older ones are ignored.
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::string err_ GUARDED_BY(mu_);
  NetworkState network_ GUARDED_BY(mu_);
  bool networkAgain_ GUARDED_BY(mu_) = false;
  bool networkFull_ GUARDED_BY(mu_) = false;
  std::optional<MoveState> moving_ GUARDED_BY(mu_);
  // Ids of received folders being moved.
  std::vector<std::string> movingFolders_ GUARDED_BY(mu_);
  base::Ctx watchCtx_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ShareRun>> shares_ GUARDED_BY(mu_);  // by share id
  // The storage secret read from the store, by reference; and the client.
  std::map<std::string, std::string> secrets_ GUARDED_BY(mu_);
  std::shared_ptr<bucket::Client> cloud_ GUARDED_BY(mu_);
  // Ids whose old engine has not ended yet.
  std::vector<std::string> stoppingShares_ GUARDED_BY(mu_);
  // Ids whose engine is being opened, without mu_.
  std::vector<std::string> startingShares_ GUARDED_BY(mu_);
  base::Ctx expiryCtx_ GUARDED_BY(mu_);

  // config.json as this program last read or wrote it, and the hand edit refused
  // last with the reason (logged once).
  ConfigStamp diskStamp_ GUARDED_BY(saveMu_);
  std::string diskText_ GUARDED_BY(saveMu_);
  ConfigStamp refusedStamp_ GUARDED_BY(saveMu_);
  std::string refusedWhy_ GUARDED_BY(saveMu_);

  base::Signal networkAsk_;
  base::Signal configAsk_;
  base::TaskSet tasks_;  // engine runs, the watcher, moves; joined by the destructor
};

}  // namespace veltrane::app
