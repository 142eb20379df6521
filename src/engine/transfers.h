// Transfers: the queue of paths whose remote version this device still has to
// obtain or delete, and the jobs that do it.
//
// At most one job per folder and path (a later request replaces the job's entry),
// run by 32 job runners. A job copies identical content that is already on
// this computer (in a folder, or in a folder's trash, whose file it takes out
// instead of copying it), or downloads it into a part file beside the target (from members
// through the swarm download, or from the storage bucket); the finished part file
// replaces the target only while the target is still the file the index
// describes. Part files outlive a failed attempt and are resumed. The piece
// protocol (pieces.h) and the swarm download (swarm.h) are owned here; the storage
// side of transfers is in cloud_transfers.cpp.
//
// Thread-safety: every public method may be called from any thread. mu_ guards
// the job maps, the progress of downloads and the storage-transfer state; it may
// be held while a folder index's lock is taken (busy marks), never the other way
// round, and never while sending, hashing or touching files. Call Shutdown before
// the hooks' owner goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task_set.h"
#include "engine/cloud_messages.h"
#include "engine/cloud_mirror.h"
#include "engine/config.h"
#include "engine/peer_table.h"
#include "engine/pieces.h"
#include "engine/relay_meter.h"
#include "engine/state.h"
#include "engine/swarm.h"
#include "engine/trash.h"
#include "index/entry.h"

namespace veltrane::engine {

// Job errors that are expected and retried without an info-level log entry
// (kinds kNoSource and kWaiting).
base::Error NoSourceError();     // "no device has this content right now"
base::Error WaitStorageError();  // "waiting for a page to put the file into storage"
// The record of the path changed after the job was decided (a local edit taken in
// meanwhile): the job ends and its entry is decided again against the record
// (kind kSuperseded).
base::Error SupersededError();

class Transfers {
 public:
  struct Hooks {
    // Carries out a remote deletion; an error makes the job retry.
    std::function<base::Status(const std::shared_ptr<FolderState>&, const index::Entry&)>
        DeleteLocal;
    // Decides a remote entry again against the folder's record as it is now.
    std::function<void(const std::shared_ptr<FolderState>&, const index::Entry&)> Redecide;
    // The engine's folders in folder-list order.
    std::function<std::vector<std::shared_ptr<FolderState>>()> Folders;
    // The engine's sync members and what they announced.
    std::shared_ptr<PeerTable> Peers;
    // The file at the record's path has the record's size and local mtime.
    std::function<bool(const FolderState&, const std::optional<index::Record>&)> UnchangedOnDisk;
    // A folder's index changed: queue a save and announce it (never blocks).
    std::function<void(const std::string&)> Changed;
    std::shared_ptr<RelayMeter> Relay;  // none: no allowance is kept
    // The engine's storage mirror (its client is null without storage); outlives
    // the transfers.
    CloudMirror* Cloud = nullptr;
    // The folders' trash, a source of content like a local copy; outlives the
    // transfers (none: not used).
    engine::Trash* Trash = nullptr;
    // Unix ms after which no storage link may hold (a share link's expiry, or an
    // hour ahead for links that never expire); none or 0: links hold 72 hours.
    std::function<int64_t()> LinksUntil;
    std::shared_ptr<engine::Shell> Shell;
    base::Logger Log;
  };

  explicit Transfers(Hooks hooks);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Queues entry (content or deletion) for its folder and path.
  void Want(const std::shared_ptr<FolderState>& folder, const index::Entry& entry);
  // As Want; the caller has raised the path's busy count, which the job lowers when
  // it ends (a job never holds more than one busy mark).
  void WantBusy(const std::shared_ptr<FolderState>& folder, const index::Entry& entry);
  // Makes every job due at once and wakes the loop.
  void Kick() EXCLUDES(mu_);
  // True when a job exists for the folder and path.
  bool Wanted(std::string_view folderID, std::string_view path) const EXCLUDES(mu_);
  // The number of jobs, all folders together.
  size_t Size() const EXCLUDES(mu_);
  // Folder id -> the paths queued, running or waiting (a walk over every job: for
  // tests; Needs holds the counts).
  std::map<std::string, std::vector<std::string>> Pending() const EXCLUDES(mu_);
  // What is still to be downloaded, per folder id: files and bytes (the pieces
  // already written for a running download are not counted), and why the first of
  // them (in path order) whose last attempt failed did fail, as "<path>: <error>".
  // Failures that only wait for a source (nobody holds the content now, a page is
  // to put it into storage) are not errors. diskFull is the path of the first whose
  // last attempt found the disk full. Jobs counts every job, deletions included.
  // Kept up to date job by job, so that a report costs the number of folders, not
  // the length of the queue.
  struct Need {
    int64_t Jobs = 0;
    int64_t Files = 0;
    int64_t Bytes = 0;
    std::string Error{};
    std::string DiskFull{};
  };
  std::map<std::string, Need> Needs() const EXCLUDES(mu_);
  // The queued entry of a folder and path, if any.
  std::optional<index::Entry> Queued(std::string_view folderID, std::string_view path) const
      EXCLUDES(mu_);

  // The job loop, until ctx ends; waits for its running jobs before returning.
  void Run(const base::Ctx& ctx);
  // Ends the pieces being served and waits for them; the hooks are not called after.
  void Shutdown();

  // Piece-protocol and storage messages from a member.
  void OnControl(const std::shared_ptr<PeerState>& peer, std::string_view type,
                 std::string_view message);
  void OnBulk(const std::string& peerID, bool text, std::string_view bytes);
  // A member left: its outstanding requests end with "the device left".
  void PeerGone(const std::string& peerID);

  // The piece list of a local file with this file id, if one is indexed and unchanged.
  std::optional<std::vector<std::string>> HashesFor(const std::string& fileID) {
    return pieces_.HashesFor(fileID);
  }
  // Keeps a piece list computed elsewhere (by a scan) for HashesFor.
  void RememberHashes(const std::string& fileID, std::vector<std::string> hashes) {
    pieces_.RememberHashes(fileID, std::move(hashes));
  }
  // The members that may have content with this root, direct ones first.
  std::vector<std::shared_ptr<PeerState>> Sources(const std::string& root) const {
    return swarm_.Sources(root);
  }

  uint64_t Served() const { return pieces_.Served(); }
  uint64_t ServedBytes() const { return pieces_.ServedBytes(); }

 private:
  struct Job {
    std::shared_ptr<FolderState> Folder;
    index::Entry Entry;
    bool Busy = false;
    base::TimePoint Next{};  // earliest start; the epoch means at once
    uint64_t Kicks = 0;      // kicks_ when next was set: a later kick makes it due
    std::string Error{};     // why its last attempt failed; empty when it waits for a source
    bool NoSpace = false;    // that attempt found the disk full
  };
  static std::string key(std::string_view folderID, std::string_view path);

  // Queue and jobs (transfers.cpp).
  void queue(const std::shared_ptr<FolderState>& folder, bool busy, const index::Entry& entry)
      EXCLUDES(mu_);
  // A job runner: runs due jobs one after another until ctx ends.
  void runJobs(const base::Ctx& ctx) EXCLUDES(mu_);
  // full: the job's last attempt found the disk full.
  void execute(const base::Ctx& ctx, const std::string& key,
               const std::shared_ptr<FolderState>& folder, const index::Entry& entry, bool full)
      EXCLUDES(mu_);
  base::Status fetch(const base::Ctx& ctx, const std::shared_ptr<FolderState>& folder,
                     const index::Entry& entry);
  // Whether the record of the entry's path is no longer older than the entry.
  static bool superseded(const FolderState& folder, const index::Entry& entry);
  std::optional<LocalFile> localCopy(const std::string& root) const;
  // Copies from_rel below from_root into the part file; true when it holds the
  // entry's content.
  bool copyLocal(const std::string& fromRoot, const std::string& fromRel, const FolderState& folder,
                 const std::string& partRel, const index::Entry& entry);
  // Takes the entry's content from a folder's trash into the part file; taken is
  // set to the trash path when the file was renamed out of this folder's trash.
  bool fromTrash(const FolderState& folder, const std::string& partRel, const index::Entry& entry,
                 std::string& taken);
  base::Status install(const std::shared_ptr<FolderState>& folder, const std::string& partRel,
                       const index::Entry& entry);
  // Whether the file at path (in dir, the open directory that holds it) may be
  // replaced: there is none, or it is the file the index describes (a "left
  // behind" error otherwise).
  static base::Status replaceable(const FolderState& folder, int dir, const std::string& path);
  void discardPartial(const FolderState& folder, const index::Entry& entry);

  // Where the entry's content comes from: storage, direct members, relayed ones.
  std::pair<bool, base::Status> download(const base::Ctx& ctx,
                                         const std::shared_ptr<FolderState>& folder,
                                         const std::string& partRel, const index::Entry& entry);

  // Storage transfers (cloud_transfers.cpp).
  using RangeFetch =
      std::function<base::Status(const base::Ctx&, int64_t off, int64_t n, const bucket::Sink&)>;
  CloudMirror* cloud() const { return hooks_.Cloud; }
  void onCloudRequest(const std::shared_ptr<PeerState>& peer, std::string_view msg);
  void onCloudSource(const std::shared_ptr<PeerState>& peer, std::string_view msg);
  void onCloudPutRequest(const std::shared_ptr<PeerState>& peer, std::string_view msg);
  void onCloudPutDone(const std::shared_ptr<PeerState>& peer, std::string_view msg);
  void onCloudPutFailed(const std::shared_ptr<PeerState>& peer, std::string_view msg);
  // Whether the page was given a write link for the file.
  bool askedPage(const std::string& fileID, const std::string& peerID) const REQUIRES(mu_);
  // The size of the file with this id that a job waits for, when the web page has
  // it; none otherwise.
  std::optional<int64_t> waitsFrom(const std::string& fileID,
                                   const std::shared_ptr<PeerState>& peer) const EXCLUDES(mu_);
  // A write link into the mailbox for exactly size bytes.
  std::string presignPut(const std::string& fileID, int64_t size);
  // Gives the pages a write link for the file, at most every 10 minutes.
  void askPut(const std::vector<std::shared_ptr<PeerState>>& pages, const std::string& fileID,
              int64_t size) EXCLUDES(mu_);
  // A page reported a failed upload of the file within the last hour.
  bool putFailed(const std::string& fileID) EXCLUDES(mu_);
  // True for the first 10 minutes after a file was first found only in storage's reach.
  bool storageWaiting(const std::string& fileID) EXCLUDES(mu_);
  static base::Result<std::vector<std::string>> manifestFrom(std::string_view body,
                                                             const index::Entry& entry);
  std::optional<std::vector<std::string>> hashesFromAnywhere(const base::Ctx& ctx,
                                                             const std::string& fileID,
                                                             const index::Entry& entry);
  // Read links from one of the members (8 s at most), or a cached one.
  std::optional<CloudSourceMsg> cloudLink(const base::Ctx& ctx,
                                          const std::vector<std::shared_ptr<PeerState>>& members,
                                          const std::string& fileID) EXCLUDES(mu_);
  // Fetches the pieces not yet held, one request each, checking every one.
  base::Status rangeDownload(const base::Ctx& ctx, const RangeFetch& fetch,
                             std::vector<std::string> hashes, const FolderState& folder,
                             const std::string& partRel, const index::Entry& entry);
  // The whole object into the part file (no piece list known), checked by its root.
  base::Status wholeDownload(const base::Ctx& ctx, const std::string& key,
                             const FolderState& folder, const std::string& partRel,
                             const index::Entry& entry);
  std::pair<bool, base::Status> fromOwnStorage(const base::Ctx& ctx,
                                               const std::shared_ptr<FolderState>& folder,
                                               const std::string& partRel,
                                               const index::Entry& entry);
  std::pair<bool, base::Status> fromLinkedStorage(
      const base::Ctx& ctx, const std::vector<std::shared_ptr<PeerState>>& relayed,
      const std::shared_ptr<FolderState>& folder, const std::string& partRel,
      const index::Entry& entry);
  // Forgets the mailbox mark and deletes the mailbox object (not awaited).
  void dropMailbox(const std::string& fileID);

  // Job runners: a job of a small file mostly waits (for its piece, for the flush
  // of its part file), so many run at once; the piece requests out to one member
  // are bounded on their own (Pieces).
  static constexpr size_t kMaxActive = 32;

  const Hooks hooks_;
  base::CondVar jobsCv_;  // with mu_: a job was queued or kicked
  const base::Ctx life_;  // cancelled by Shutdown; storage answers being made end with it
  base::TaskSet serving_;
  Pieces pieces_;
  Swarm swarm_;

  mutable base::Mutex mu_;
  std::map<std::string, Job> jobs_ GUARDED_BY(mu_);
  std::set<std::string> active_ GUARDED_BY(mu_);
  // Kick makes every job due by counting up instead of visiting each job, so that
  // queueing many entries costs no walk over the queue per entry.
  uint64_t kicks_ GUARDED_BY(mu_) = 0;
  // Job key -> bytes written by its download.
  std::map<std::string, int64_t> progress_ GUARDED_BY(mu_);
  // What Needs reports, per folder id, kept in step with jobs_ and progress_: each
  // change of a job takes its share out (untally) and puts the new one in (tally).
  struct Tally {
    Need Counts;                   // Error and DiskFull unused: found from the sets
    std::set<std::string> Failed;  // keys of jobs whose last attempt failed
    std::set<std::string> Full;    // keys of jobs whose last attempt found the disk full
  };
  std::map<std::string, Tally, std::less<>> tally_ GUARDED_BY(mu_);
  void tallyLocked(const std::string& key, const Job& job, int sign) REQUIRES(mu_);
  // Adds n bytes written to the download of the job under key.
  void progressLocked(const std::string& key, int64_t n) REQUIRES(mu_);

  // Storage transfers: tasks answering "cloud-request", read links by file id and
  // the requests waiting for one, pages given a write link, failed uploads, and
  // when a file was first found only in storage's reach.
  int linkTasks_ GUARDED_BY(mu_) = 0;
  std::map<std::string, CloudSourceMsg> links_ GUARDED_BY(mu_);
  // A request for read links: where the answer goes, and the members asked (only
  // their answers count).
  struct LinkWait {
    std::shared_ptr<base::BoundedQueue<CloudSourceMsg>> Queue;
    std::set<std::string> Asked;  // peer ids
  };
  std::map<std::string, LinkWait> linkWaits_ GUARDED_BY(mu_);
  struct PutAsk {
    base::TimePoint At{};       // when pages were last asked unasked
    base::TimePoint Touched{};  // when a page was last given a link
    std::set<std::string> Pages;
  };
  std::map<std::string, PutAsk> putAsked_ GUARDED_BY(mu_);
  std::map<std::string, base::TimePoint> putFailedAt_ GUARDED_BY(mu_);
  std::map<std::string, base::TimePoint> storageWait_ GUARDED_BY(mu_);
};

}  // namespace veltrane::engine
