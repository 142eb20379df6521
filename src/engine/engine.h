// Engine: keeps the folders of one room in sync with the room's other members.
//
// The engine owns one index per folder, scans each folder when its change watcher
// reports changes and at a slow interval, saves indexes in the background, speaks
// the sync protocol with the members (it is the room's Handler) and applies their
// changes, handing downloads and deletions to its transfer queue.
//
// Thread-safety: all public methods may be called from any thread. mu_ guards
// folders_, runCtx_, wholeAsked_ and rates_; the members and what they announced
// are in the peer table, under its own lock; each FolderState's own lock guards
// its announcement and recheck state; each index has its own lock. These locks
// are never held together, and none is held while sending, calling the shell or
// touching files; only the trash's lock (trash.h) is held while the folder list
// and an index are looked at. Keep the engine in the shared_ptr New returns; the room
// must stop calling the Handler methods before the engine goes.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task.h"
#include "engine/cloud_mirror.h"
#include "engine/config.h"
#include "engine/messages.h"
#include "engine/peer_table.h"
#include "engine/state.h"
#include "engine/status.h"
#include "engine/transfers.h"
#include "engine/trash.h"
#include "index/scan.h"
#include "room/peer.h"

namespace veltrane::engine {

// Limits on folders offered by other devices: the engine's folders in all, folders
// accepted from one device, and accepted from one device within a minute.
inline constexpr size_t kMaxEngineFolders = 128;
// Offers beyond the minute's share are taken when the device offers them again.
inline constexpr size_t kMaxAcceptedPerDevice = 32;
inline constexpr size_t kMaxAcceptedPerMinute = 8;

// Records a folder's index may hold, with the paths queued for download, before
// other devices' new paths are ignored.
inline constexpr size_t kMaxRecords = 2000000;

class Engine : public room::Handler {
 public:
  // Applies the defaults and adds every configured folder in order; the first
  // failure is returned and no engine is made.
  static base::Result<std::shared_ptr<Engine>> New(Config cfg);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sets how the engine's room runs; call before Run.
  void Attach(RoomRunner room);
  // Starts the folders and loops, runs the room (or waits for ctx without one) and
  // returns its error once it stops; after ctx ended, waits up to 5 s for the loops.
  base::Status Run(const base::Ctx& ctx) EXCLUDES(mu_, runMu_);
  // The report for the settings page.
  StatusReport Status() const EXCLUDES(mu_);
  // Every folder's configuration in folder-list order, accepted ones included.
  std::vector<FolderConfig> Folders() const;
  // The configuration with the defaults applied.
  const Config& Configuration() const { return cfg_; }
  // The transfer queue (tests and status read what it holds).
  const engine::Transfers& Transfers() const { return *transfers_; }
  // The storage mirror (its client is null without storage).
  CloudMirror& Cloud() { return *cloud_; }
  // Pauses or resumes the folder with that id, or the whole program for an empty
  // id; false when there is no such folder. A paused folder keeps watching and
  // indexing. Resuming tells the members the folder's current index and asks for
  // theirs from what was merged, so what changed meanwhile on either side follows.
  bool Pause(std::string_view folderID, bool paused);
  // Whether the whole program is paused.
  bool Paused() const { return allPaused_->load(); }

  void OnPeerReady(const std::shared_ptr<room::Peer>& peer) override;
  void OnPeerGone(const std::shared_ptr<room::Peer>& peer) override;
  void OnControl(const std::shared_ptr<room::Peer>& peer, std::string_view type,
                 std::string_view message) override;
  void OnBulk(const std::shared_ptr<room::Peer>& peer, bool text, std::string_view bytes) override;

 private:
  explicit Engine(Config cfg);

  // Folder list (engine.cpp).
  base::Result<std::shared_ptr<FolderState>> addFolder(const FolderConfig& c) EXCLUDES(mu_);
  std::shared_ptr<FolderState> folder(std::string_view id) const EXCLUDES(mu_);
  // Where the device of a folder's root is kept (see noteRoot).
  std::string rootDevFile(std::string_view id) const;
  std::vector<std::shared_ptr<FolderState>> folderList() const EXCLUDES(mu_);
  void queueSave(const std::string& id);
  void changedFolder(const std::string& id);
  void go(std::function<void()> fn) EXCLUDES(runMu_);
  // Takes up a folder that is no longer paused (see Pause).
  void resume(const std::shared_ptr<FolderState>& f);

  // Scanning (scanning.cpp).
  void startFolder(const std::shared_ptr<FolderState>& f, const base::Ctx& ctx);
  void folderThread(std::shared_ptr<FolderState> f, base::Ctx ctx);
  index::ScanOptions scanOptions(const FolderState& f, const base::Ctx& ctx) const;
  // A full scan; answers whether it left unsettled work.
  bool fullScan(const std::shared_ptr<FolderState>& f, const base::Ctx& ctx);
  void pathCheck(const std::shared_ptr<FolderState>& f, const base::Ctx& ctx,
                 const std::vector<std::string>& paths);
  // Keeps the folder's vanished mark and root device in step with a scan's findings.
  void noteRoot(const std::shared_ptr<FolderState>& f, const index::ScanResult& res);
  // After a scan (of paths, when given, begun at start): announce, recheck.
  void afterScan(const std::shared_ptr<FolderState>& f, const index::ScanResult& res,
                 const std::vector<std::string>* paths, base::TimePoint start);
  void saveLoop(const base::Ctx& ctx);
  // Returns freed heap memory to the system after large scans and saves.
  void releaseFreed();

  // Protocol (protocol.cpp).
  void send(const std::shared_ptr<room::Peer>& peer, std::string_view msg) const;
  void sendFolders(const std::shared_ptr<room::Peer>& peer) const;
  // Asks p for f's index from what was merged from it (whole: from the start).
  void requestIndex(const std::shared_ptr<PeerState>& p, const std::shared_ptr<FolderState>& f,
                    bool whole = false) EXCLUDES(mu_);
  void onFolders(const std::shared_ptr<PeerState>& p, std::string_view msg);
  void onIndexRequest(const std::shared_ptr<PeerState>& p, std::string_view msg);
  // Sends the answer to an index request from since, part after part, starting with
  // part; then the requests that came meanwhile (indexSends_[key]).
  void sendIndex(const base::Ctx& ctx, const std::shared_ptr<PeerState>& p,
                 const std::shared_ptr<FolderState>& f, const std::string& key, uint64_t since,
                 index::Folder::SincePart part);
  void onIndex(const std::shared_ptr<PeerState>& p, std::string_view msg);
  // After the last page of an index answer: records how far it was merged.
  void merged(const std::shared_ptr<PeerState>& p, const std::shared_ptr<FolderState>& f,
              const std::string& device, const IndexMsg& m);
  void onChanged(const std::shared_ptr<PeerState>& p, std::string_view msg);
  void onIncoming(const std::shared_ptr<PeerState>& p, std::string_view msg);
  void onCloudConfig(const std::shared_ptr<PeerState>& p, std::string_view msg);
  void announceIncoming(const std::shared_ptr<FolderState>& f);
  void broadcastLoop(const base::Ctx& ctx);
  std::shared_ptr<FolderState> acceptFolder(const std::string& device, const std::string& id,
                                            const std::string& name) EXCLUDES(acceptMu_, mu_);
  // Whether one more folder offered by device may be accepted now; counts it.
  bool acceptAllowedLocked(const std::string& device) REQUIRES(acceptMu_);

  // Applying remote changes (apply.cpp).
  // from: the member whose index held remote (told when its version is refused).
  void applyRemote(const std::shared_ptr<FolderState>& f, const index::Entry& remote,
                   const std::shared_ptr<room::Peer>& from = nullptr);
  // Whether an "edit" folder takes remote's content now (the day's bounds); a
  // refusal is told to from.
  bool uploadAllowed(const std::shared_ptr<FolderState>& f, const index::Entry& remote,
                     bool conflict, const std::shared_ptr<room::Peer>& from);
  base::Status deleteLocal(const std::shared_ptr<FolderState>& f, const index::Entry& remote);
  // The file at the record's path has the record's size and local mtime.
  bool unchangedOnDisk(const FolderState& f, const std::optional<index::Record>& r) const;
  // Whether rec's content is at another path of a folder, unchanged since indexed.
  bool heldElsewhere(const FolderState& f, const index::Record& rec) const;

  Config cfg_;
  // The whole program's pause, shared with every folder (FolderState::AllPaused).
  const std::shared_ptr<std::atomic<bool>> allPaused_ = std::make_shared<std::atomic<bool>>(false);
  base::Logger log_;
  std::shared_ptr<engine::Shell> shell_;
  RoomRunner room_;
  const std::shared_ptr<PeerTable> peers_ = std::make_shared<PeerTable>();
  std::unique_ptr<UploadLedger> uploads_;  // before transfers_, whose redecide uses it
  std::unique_ptr<CloudMirror> cloud_;     // before transfers_, which uses it
  std::unique_ptr<Trash> trash_;           // likewise
  std::unique_ptr<engine::Transfers> transfers_;

  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<FolderState>, std::less<>> folders_ GUARDED_BY(mu_);
  // Set by Run; a child of its context that the destructor cancels.
  base::Ctx runCtx_ GUARDED_BY(mu_);
  // Device and folder ids (joined by a zero byte) whose whole index was asked for
  // since this engine was made.
  std::set<std::string, std::less<>> wholeAsked_ GUARDED_BY(mu_);
  // Member and folder ids (joined by a zero byte) whose index answer goes out on a
  // task now, with the lowest since asked for meanwhile, if any.
  std::map<std::string, std::optional<uint64_t>, std::less<>> indexSends_ GUARDED_BY(mu_);
  // The entries read from the index at a time for an answer.
  static constexpr size_t kIndexPart = 2000;
  // Folder id -> the last sample of its downloaded bytes, for the rate in Status().
  struct RateSample {
    base::TimePoint At{};
    int64_t Bytes = 0;
    int64_t Rate = 0;
  };
  mutable std::map<std::string, RateSample> rates_ GUARDED_BY(mu_);
  // Serialises accepting offered folders (taken before mu_) and guards accepted_.
  base::Mutex acceptMu_ ACQUIRED_BEFORE(mu_);
  struct Accepted {
    size_t Total = 0;                    // folders accepted from the device
    std::deque<base::TimePoint> Recent;  // when, within the last minute
  };
  std::map<std::string, Accepted> accepted_ GUARDED_BY(acceptMu_);

  // Room for every folder the engine may hold: no folder's save or announcement
  // is lost to a burst in the others.
  base::KeySet changed_{kMaxEngineFolders};
  base::KeySet saves_{kMaxEngineFolders};

  // The wait group: running_ counts the engine's threads.
  base::Mutex runMu_;
  base::CondVar runCv_;
  int running_ GUARDED_BY(runMu_) = 0;
  base::TaskGroup tasks_;  // last: joined first
};

}  // namespace veltrane::engine
