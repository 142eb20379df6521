// The inside of a Room and of its peers, shared by room.cpp and rtc_peer.cpp.
//
// Lock order: RoomCore::mu_ and RtcPeer::mu_ are never held together; neither is
// held while sending, closing a connection or calling the handler. RtcPeer's
// rebuildMu_ is held across a rebuild over the relay and taken by the signal
// handler before it touches the connection, so that a description or candidate
// for the rebuilt connection never lands on the old one. RtcPeer's idMu_ guards
// only the peer's signalling ids and is taken with nothing else locked after it,
// so it may be taken under RoomCore::mu_.
//
// A peer's connection does not depend on the signalling socket: when a session
// ends, peers whose channels are open are kept (the others are closed). The next
// session's origin gives every member a new id; a kept member tells us its new id
// over its control channel, and the kept peer is filed under it. Members that the
// origin lists while kept peers are still unplaced wait a moment for that notice
// before a new connection is made to them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/ws_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task_set.h"
#include "room/room.h"
#include "room/signal.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"

namespace veltrane::room {

class RtcPeer;

// RoomCore: the room's sessions with the origin and the peers they place.
//
// Run reads one signalling session at a time and hands each session's waits
// (pings, members waiting to be claimed, grace for a member that left, fall-backs)
// to the session's tasks, which the session waits for when it ends. The peers call
// back in from their connections' event threads.
//
// Thread-safety: every public method may be called from any thread. mu_ guards
// the peers, the session's state and the relay credentials; tasksMu_ guards the
// session's task set, and the two are never held together. Neither is held while
// a method sends, fetches, closes a connection or calls the handler. A method that
// drops a peer (Run, RemovePeer, PeerClosed, PeerFailed, PeerMoved) waits for the
// peer's OnPeerReady to return, so the handler's OnPeerReady must not call one
// for the same peer.
class RoomCore : public std::enable_shared_from_this<RoomCore> {
 public:
  // Nothing is contacted yet. A null handler is not allowed.
  RoomCore(std::shared_ptr<Handler> handler, base::Logger log, Config config);

  // Runs sessions until ctx ends, waiting between them as Room describes, then
  // closes every peer (OnPeerGone for each) and returns ctx's error. Called once;
  // blocks on the socket, the waits and, at each session's end, its tasks.
  base::Status Run(const base::Ctx& ctx) EXCLUDES(mu_);
  // True when the origin refused relay credentials for its quota today (UTC) and
  // none were obtained since. Takes mu_; never blocks otherwise.
  bool RelayQuotaUsed() const EXCLUDES(mu_);
  // The relay ICE servers, cached for 50 minutes. When the cache is stale, blocks
  // on fetching them from the origin under the current session's context (mu_ not
  // held).
  base::Result<std::vector<IceServer>> RelayServers() EXCLUDES(mu_);
  // What the origin said this computer is, once a session was welcomed. Takes mu_.
  std::optional<Member> Self() const EXCLUDES(mu_);
  // The ids the peers are filed under now, in order. Takes mu_.
  std::vector<std::string> PeerIDs() const EXCLUDES(mu_);

  // Used by the peers.
  // Sends a signal to the member the origin knows as `to` over the current
  // session's socket; without a session it is dropped, a failed write is logged.
  // Blocks on the write for up to 10 s (mu_ not held).
  void Signal(const std::string& to, const base::Json& data) EXCLUDES(mu_);
  // Drops the peer filed under id, if any: closes it and calls OnPeerGone on this
  // thread.
  void RemovePeer(const std::string& id) EXCLUDES(mu_);
  // The connection pc of peer closed (from its event thread). When pc is the
  // peer's current connection and the peer the one filed under its id, drops the
  // peer; one kept from an earlier session whose member the origin still lists is
  // connected to again on a session task.
  void PeerClosed(const std::shared_ptr<RtcPeer>& peer, const rtc::PeerConnection* pc)
      EXCLUDES(mu_);
  // The connection failed (from its event thread): falls back to the relay on a
  // session task, or drops the peer when no session can carry the fall-back's
  // signals or the peer is one this session has not placed. Ignored unless pc is
  // the peer's current connection.
  void PeerFailed(const std::shared_ptr<RtcPeer>& peer, const rtc::PeerConnection* pc)
      EXCLUDES(mu_);
  // The member's first hello arrived: calls the handler's OnPeerReady on this
  // thread, under the peer's notifyMu_, unless the peer is gone.
  void PeerReady(const std::shared_ptr<RtcPeer>& peer);
  // The member of a kept peer says the origin now knows it as id (from the control
  // channel's callback): files the peer under id, or drops it when its member has
  // a newer peer. Takes mu_, and the peer's idMu_ under it.
  void PeerMoved(const std::shared_ptr<RtcPeer>& peer, const std::string& id) EXCLUDES(mu_);
  // Runs fn on a task of the current session (waited for when the session ends);
  // without a session, or without a thread to be had, fn is dropped. Takes
  // tasksMu_; never waits for fn.
  void Go(std::function<void()> fn) EXCLUDES(tasksMu_);
  // The current session's context, or a background one before the first session.
  // Takes mu_.
  base::Ctx SessionCtx() const EXCLUDES(mu_);

  // Fixed at construction: no lock.
  const Config& Configuration() const { return config_; }
  Handler& Events() const { return *handler_; }
  const base::Logger& Log() const { return log_; }

 private:
  // One session: returns why it ended; closeCode is the server's close status,
  // welcomed whether the origin welcomed us.
  base::Status session(const base::Ctx& runCtx, uint16_t& closeCode, bool& welcomed) EXCLUDES(mu_);
  void handleMessage(const base::Ctx& sctx, const std::vector<IceServer>& servers,
                     std::string_view text) EXCLUDES(mu_);
  base::Result<std::shared_ptr<RtcPeer>> addPeer(const Member& m, bool initiator,
                                                 const std::vector<IceServer>& servers)
      EXCLUDES(mu_);
  // A member the origin lists: an existing peer is placed; otherwise a connection
  // is made (an offer sent when initiating), after a wait while kept peers are
  // unplaced.
  void place(const Member& m, bool initiator, const std::vector<IceServer>& servers) EXCLUDES(mu_);
  void connect(const Member& m, bool initiator, const std::vector<IceServer>& servers)
      EXCLUDES(mu_);
  // Makes the connection to a member that waited, unless it was placed meanwhile.
  void connectWaiting(const std::string& id, const std::vector<IceServer>& servers) EXCLUDES(mu_);
  void memberLeft(const std::string& id) EXCLUDES(mu_);
  // Files a kept peer under the id its member announced, if it has announced one.
  // Returns a duplicate to drop: a kept peer whose member has a newer peer.
  std::shared_ptr<RtcPeer> moveLocked(const std::shared_ptr<RtcPeer>& peer) REQUIRES(mu_);
  void dropPeer(const std::shared_ptr<RtcPeer>& peer) EXCLUDES(mu_);
  // At a session's end: keeps the peers whose channels are open, closes the others.
  void keepEstablished() EXCLUDES(mu_);
  void closeAll() EXCLUDES(mu_);

  const std::shared_ptr<Handler> handler_;
  const base::Logger log_;
  const Config config_;

  mutable base::Mutex mu_;
  std::optional<Member> self_ GUARDED_BY(mu_);
  // By the member's current id.
  std::map<std::string, std::shared_ptr<RtcPeer>> peers_ GUARDED_BY(mu_);
  // Kept peers that this session has not yet placed (neither listed by the origin
  // under their id nor moved to a new one).
  std::set<std::shared_ptr<RtcPeer>> kept_ GUARDED_BY(mu_);
  struct Listed {
    room::Member Member;
    bool Initiator = false;
  };
  // Listed members held back for kept_.
  std::map<std::string, Listed> waiting_ GUARDED_BY(mu_);
  // This session's members, as the origin listed them.
  std::map<std::string, Listed> present_ GUARDED_BY(mu_);
  bool live_ GUARDED_BY(mu_) = false;               // a session is reading its socket
  bool welcomed_ GUARDED_BY(mu_) = false;           // this session was welcomed
  std::vector<IceServer> servers_ GUARDED_BY(mu_);  // this session's ICE servers
  std::shared_ptr<base::http::WsClient> ws_ GUARDED_BY(mu_);
  base::Ctx ctx_ GUARDED_BY(mu_);
  std::optional<std::vector<IceServer>> relay_ GUARDED_BY(mu_);
  base::TimePoint relayAt_ GUARDED_BY(mu_){};
  // Unix ms; 0: no quota refusal since the last success.
  int64_t relayQuotaAt_ GUARDED_BY(mu_) = 0;

  base::Mutex tasksMu_;
  // The current session's tasks, reaped as they end.
  std::unique_ptr<base::TaskSet> tasks_ GUARDED_BY(tasksMu_);
};

// One member and the WebRTC connection to it.
class RtcPeer : public Peer, public std::enable_shared_from_this<RtcPeer> {
 public:
  RtcPeer(std::weak_ptr<RoomCore> room, Member m, bool initiator);

  // The id the member had when this peer was made; it stays while the peer lives.
  std::string ID() const override { return member_.ID; }
  std::string Name() const override { return member_.Name; }
  bool HasCap(std::string_view cap) const override EXCLUDES(mu_);
  bool Relayed() const override EXCLUDES(mu_);
  base::Status SendControl(std::string_view json) override EXCLUDES(mu_);
  base::Status SendControlPaced(const base::Ctx& ctx, std::string_view json) override EXCLUDES(mu_);
  base::Status SendBulk(const base::Ctx& ctx, std::string_view bytes) override;
  base::Status SendBulkText(const base::Ctx& ctx, std::string_view text) override;

  const Member& MemberInfo() const { return member_; }
  // The member's id at the origin now, where signals go (ID() until it moves).
  std::string SignalID() const EXCLUDES(idMu_);
  void SetSignalID(std::string id) EXCLUDES(idMu_);
  // The new id the member announced and that has not moved the peer yet, if any.
  std::string TakeAnnouncedID() EXCLUDES(idMu_);
  // The connection is up and its control channel open.
  bool Established() const EXCLUDES(mu_);
  // Tells the member the id the origin gave us in a new session.
  void AnnounceID(const std::string& id);
  // Kept across the end of a session.
  void MarkCarried() { carried_ = true; }
  bool Carried() const { return carried_; }
  bool Initiator() const { return initiator_; }
  bool Desktop() const EXCLUDES(mu_);
  // Marks the peer relayed and limited to relay candidates (a forced relay).
  void ForceRelay() EXCLUDES(mu_);

  // Makes a new connection with its two channels and installs it; the previous
  // connection is closed.
  base::Status Open(const std::vector<IceServer>& servers) EXCLUDES(mu_);
  base::Status Offer() EXCLUDES(mu_);
  void OnSignal(const SignalData& s) EXCLUDES(rebuildMu_, mu_);
  // Waits delay, then falls back to the relay unless connected by then; returns
  // early when ctx ends or the peer closes.
  void WatchDirect(const base::Ctx& ctx, std::chrono::milliseconds delay) EXCLUDES(mu_);
  void FallBack() EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);
  bool IsCurrent(const rtc::PeerConnection* pc) const EXCLUDES(mu_);
  // Orders the engine's notifications: OnPeerReady runs under notifyMu_ unless
  // the peer is gone, and MarkGone waits for it, so OnPeerGone always comes last.
  void NotifyReady(Handler& h) EXCLUDES(notifyMu_);
  void MarkGone() EXCLUDES(notifyMu_);

 private:
  base::Status sendBulk(const base::Ctx& ctx, std::string_view data, bool text) EXCLUDES(mu_);
  void receiveControl(std::string data, bool binary) EXCLUDES(mu_, idMu_);
  void noteRoute(const std::shared_ptr<rtc::PeerConnection>& pc) EXCLUDES(mu_);
  void rebuildWithRelay(bool offer) EXCLUDES(rebuildMu_, mu_);
  void sendDescription(const rtc::Description& d);
  bool accepts(std::string_view candidate) const;

  const std::weak_ptr<RoomCore> room_;
  const Member member_;
  const bool initiator_;
  // Cancelled by Close: the peer's own waits end with it, so that members who come
  // and go leave no task waiting behind them.
  const base::Ctx closing_ = base::Context::WithCancel(base::Context::Background());

  mutable base::Mutex mu_;
  bool desktop_ GUARDED_BY(mu_) = false;
  // From the last valid hello.
  std::optional<std::vector<std::string>> caps_ GUARDED_BY(mu_);
  std::shared_ptr<rtc::PeerConnection> pc_ GUARDED_BY(mu_);
  std::shared_ptr<rtc::DataChannel> control_ GUARDED_BY(mu_), bulk_ GUARDED_BY(mu_);
  bool relayed_ GUARDED_BY(mu_) = false;
  bool forceRelay_ GUARDED_BY(mu_) = false;
  // The current connection has a remote description.
  bool remoteSet_ GUARDED_BY(mu_) = false;
  std::vector<rtc::IceCandidate> queued_ GUARDED_BY(mu_);
  std::shared_ptr<base::Signal> drained_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<bool> readyOnce_{false};
  base::Mutex notifyMu_;
  bool gone_ GUARDED_BY(notifyMu_) = false;
  base::Mutex rebuildMu_ ACQUIRED_BEFORE(mu_);
  mutable base::Mutex idMu_;
  std::string signalID_ GUARDED_BY(idMu_);
  std::string announcedID_ GUARDED_BY(idMu_);
  std::atomic<bool> carried_{false};
};

}  // namespace veltrane::room
