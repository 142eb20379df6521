// Pieces: the piece protocol between members, both sides of it. Members ask each
// other for a file's piece list ("manifest-request"), for pieces ("piece-request",
// answered on the bulk channel as a marker, chunks and an end marker, or with a
// "piece-reject") and announce what they hold ("have"). The serving side answers
// from the engine's indexed, unchanged files only; pieces are sent by a few server
// threads, one member at a time each, members taking turns, within bounds per
// member and in all. The asking side keeps the requests out to one member below
// that bound; a request beyond it waits for its turn before it is sent.
//
// A member that lets a request run out without any answer is stalled: until it
// answers again, one request at a time goes to it and the others fail at once, so
// that a member that announces content and never serves it holds one job runner
// and one download worker, not all of them.
//
// Thread-safety: every public method may be called from any thread. mu_ guards
// the waits, the stalled members, the hash cache and the serving queues; it is
// never held while sending, hashing or touching files, and never while taking
// another engine lock.
// Call Shutdown before the hooks' owner goes.
#pragma once

#include <atomic>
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
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task_set.h"
#include "engine/cloud_mirror.h"
#include "engine/peer_table.h"
#include "engine/relay_meter.h"
#include "engine/state.h"
#include "index/entry.h"

namespace veltrane::engine {

// A file larger than this never travels over a relayed connection.
inline constexpr int64_t kRelayFileLimit = 209715200;

// A request not sent: the member is stalled and its one request is out.
base::Error StalledError();  // "the device does not answer"

// An indexed file of one of the engine's folders.
struct LocalFile {
  std::shared_ptr<FolderState> Folder;
  index::Record Record;
};

class Pieces {
 public:
  struct Hooks {
    // The engine's folders in folder-list order.
    std::function<std::vector<std::shared_ptr<FolderState>>()> Folders;
    // The file at the record's path has the record's size and local mtime.
    std::function<bool(const FolderState&, const std::optional<index::Record>&)> UnchangedOnDisk;
    std::shared_ptr<PeerTable> Peers;
    std::shared_ptr<RelayMeter> Relay;  // none: no allowance is kept
    CloudMirror* Cloud = nullptr;       // a relayed member is sent there when it has the file
    // A member announced what it holds (never blocks).
    std::function<void()> Held;
    base::Logger Log;
  };

  explicit Pieces(Hooks hooks);
  ~Pieces();
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  // A control message of the piece protocol; false for any other type.
  bool OnControl(const std::shared_ptr<PeerState>& peer, std::string_view type,
                 std::string_view message);
  void OnBulk(const std::string& peerID, bool text, std::string_view bytes);
  // A member left: its outstanding requests end with "the device left" and what
  // it asked for is no longer served.
  void PeerGone(const std::string& peerID) EXCLUDES(mu_);
  // Ends the pieces being served and waits for them; the hooks are not called after.
  void Shutdown() EXCLUDES(mu_);

  // Asks a member for the piece list of a file (20 s at most); fails at once with
  // StalledError while the member is stalled and another request waits for it.
  base::Result<std::vector<std::string>> RequestManifest(const base::Ctx& ctx,
                                                         const std::shared_ptr<PeerState>& peer,
                                                         const std::string& fileID) EXCLUDES(mu_);
  // Asks a member for one piece of length bytes: the wait runs out 30 s after the
  // request or after the member's last delivery of an earlier request, whichever is
  // later (5 min at most); a piece of another length is an error, and no more than
  // length is ever reserved. The caller checks its hash. Fails at once as RequestManifest does.
  base::Result<std::string> RequestPiece(const base::Ctx& ctx,
                                         const std::shared_ptr<PeerState>& peer,
                                         const std::string& fileID, int64_t index, int64_t length)
      EXCLUDES(mu_);
  // The piece list of a local file with this file id, if one is indexed and unchanged.
  std::optional<std::vector<std::string>> HashesFor(const std::string& fileID) EXCLUDES(mu_);
  // Keeps a piece list computed elsewhere (by a scan) for HashesFor.
  void RememberHashes(const std::string& fileID, std::vector<std::string> hashes) EXCLUDES(mu_);
  // An indexed, unchanged local file with this file id.
  std::optional<LocalFile> Local(const std::string& fileID) const;
  // As Local, from the folders that are not paused: what members may be sent.
  std::optional<LocalFile> Offered(const std::string& fileID) const;

  uint64_t Served() const { return served_.load(); }
  uint64_t ServedBytes() const { return servedBytes_.load(); }

 private:
  // Local's search; offered: only in folders that are not paused.
  std::optional<LocalFile> find(const std::string& fileID, bool offered) const;
  struct PieceResult {
    std::string Data;
    std::optional<base::Error> Err;
  };
  struct PieceWait {
    std::string PeerID;
    int64_t Expect = 0;  // the piece's length, from the entry
    int64_t Size = -1;   // announced by the "piece" marker
    std::string Buf;
    base::BoundedQueue<PieceResult> Done{1};
  };
  struct ManifestWait {
    std::string Key;
    // The list, or why none comes (the member left).
    base::BoundedQueue<base::Result<std::vector<std::string>>> List{1};
  };
  struct ServeRequest {
    std::shared_ptr<PeerState> Peer;
    std::string FileID;
    int64_t Index = 0;
    uint32_t ID = 0;
    base::Clock::time_point Queued;
  };

  // Whether a request may go to the member now: yes unless it is stalled and its
  // one request is out; a request to a stalled member becomes that one (probe).
  bool mayAskLocked(const std::string& id, bool& probe) REQUIRES(mu_);
  // The end of a request to the member: an answer ends its stall, running out
  // starts one; otherwise (ctx ended, nothing sent) a probe lets the next one go.
  void askedLocked(const std::string& id, bool probe, bool answered, bool ranOut) REQUIRES(mu_);
  // Takes n requests of the member, queued or served, off the serving counts.
  void uncountLocked(const std::string& peerID, size_t n) REQUIRES(mu_);
  // Removes a request the member cancelled from its queue, unless a server took it.
  void dropQueued(const std::string& peerID, uint32_t requestID) EXCLUDES(mu_);
  // Queues a piece request for the servers (or refuses it).
  void servePiece(const std::shared_ptr<PeerState>& peer, std::string_view msg) EXCLUDES(mu_);
  // A server: takes queued requests, a member at a time, until Shutdown.
  void server() EXCLUDES(mu_);
  // Reads the piece into buf and sends it (or a reject); false when the member
  // took nothing within the deadline.
  bool serve(const std::shared_ptr<PeerState>& peer, const std::string& fileID, int64_t index,
             uint32_t requestID, std::string& buf);
  void serveManifest(const std::shared_ptr<PeerState>& peer, std::string fileID) EXCLUDES(mu_);
  void deliver(const std::string& peerID, uint32_t id, PieceResult result) EXCLUDES(mu_);
  void onManifest(const std::shared_ptr<PeerState>& peer, std::string_view msg) EXCLUDES(mu_);
  void onBulkText(const std::string& peerID, std::string_view text) EXCLUDES(mu_);
  void onBulkChunk(const std::string& peerID, std::string_view bytes) EXCLUDES(mu_);

  // Piece requests this side has out to one member at once, and the bytes they
  // may bring: below what the serving side accepts (a request sent the moment an
  // answer arrives must not find the server still counting the answered one), and
  // a bound on what the downloads hold in memory. One request may always go.
  static constexpr size_t kMaxAskingPerMember = 48;
  static constexpr int64_t kMaxAskingBytes = 128 << 20;
  // Piece requests served at once, all members together and per member: each holds
  // a piece in memory until it is sent, and a member that stops reading its bulk
  // channel stalls only its own share.
  static constexpr size_t kMaxServing = 256;
  static constexpr size_t kMaxServingPerMember = 64;
  // Threads that serve pieces, and the largest piece buffer each keeps between
  // pieces (larger ones, of very large files, are given back).
  static constexpr size_t kServers = 4;
  static constexpr size_t kKeepServeBuffer = 8 << 20;
  // Piece lists computed at once; requests for a list being computed wait for it.
  static constexpr size_t kMaxHashing = 4;
  static constexpr size_t kMaxManifestWaiters = 64;

  const Hooks hooks_;
  const base::Ctx life_;  // cancelled by Shutdown; pieces being served end with it
  base::TaskSet hashers_;

  mutable base::Mutex mu_;
  uint32_t nextID_ GUARDED_BY(mu_) = 0;
  std::map<uint32_t, std::shared_ptr<PieceWait>> waits_ GUARDED_BY(mu_);
  // Waiting piece-list requests by member id, a zero byte and file id. Several
  // jobs may wait for the same list from the same member; each gets the answer.
  std::multimap<std::string, std::shared_ptr<ManifestWait>> manifests_ GUARDED_BY(mu_);
  // Stalled member ids -> whether their one request is out.
  std::map<std::string, bool> stalled_ GUARDED_BY(mu_);
  // Member id -> when it last delivered a piece's marker or a refusal to a wait,
  // and that request's id.
  struct Delivery {
    base::Clock::time_point At;
    uint32_t ID = 0;
  };
  std::map<std::string, Delivery> lastDelivery_ GUARDED_BY(mu_);
  struct Asking {
    size_t Count = 0;
    int64_t Bytes = 0;
  };
  // Member id -> piece requests out to it.
  std::map<std::string, Asking> asking_ GUARDED_BY(mu_);
  base::CondVar askCv_;  // with mu_: a request to some member ended
  std::map<std::string, std::vector<std::string>> hashCache_ GUARDED_BY(mu_);
  size_t servingAll_ GUARDED_BY(mu_) = 0;
  // Member id -> pieces queued or being served.
  std::map<std::string, size_t> servingPer_ GUARDED_BY(mu_);
  // Member id -> requests.
  std::map<std::string, std::deque<ServeRequest>> serveQueue_ GUARDED_BY(mu_);
  // Members with requests and no server, in turn.
  std::deque<std::string> serveReady_ GUARDED_BY(mu_);
  std::set<std::string> serveBusy_ GUARDED_BY(mu_);  // members a server is sending to
  base::CondVar serveCv_;
  std::vector<std::thread> servers_ GUARDED_BY(mu_);
  // File id -> the members waiting for the piece list being computed.
  std::map<std::string, std::vector<std::shared_ptr<PeerState>>> hashing_ GUARDED_BY(mu_);

  std::atomic<uint64_t> served_{0};
  std::atomic<uint64_t> servedBytes_{0};
};

}  // namespace veltrane::engine
