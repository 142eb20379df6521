// The inside of a Room and of its peers, shared by room.cpp and rtc_peer.cpp.
//
// Lock order: RoomCore::mu_ and RtcPeer::mu_ are never held together; neither is
// held while sending, closing a connection or calling the handler. RtcPeer's
// rebuild_mu_ is held across a rebuild over the relay and taken by the signal
// handler before it touches the connection, so that a description or candidate
// for the rebuilt connection never lands on the old one.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/ws_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task_set.h"
#include "room/room.h"
#include "room/signal.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"

namespace veltrane::room {

class RtcPeer;

class RoomCore : public std::enable_shared_from_this<RoomCore> {
 public:
  RoomCore(std::shared_ptr<Handler> handler, base::Logger log, Config config);

  base::Status Run(const base::Ctx& ctx);
  bool RelayQuotaUsed() const;
  base::Result<std::vector<IceServer>> RelayServers();
  std::optional<Member> Self() const;
  std::vector<std::string> PeerIDs() const;

  // Used by the peers.
  void Signal(const std::string& to, const base::Json& data);
  void RemovePeer(const std::string& id);
  void PeerClosed(const std::shared_ptr<RtcPeer>& peer, const rtc::PeerConnection* pc);
  void PeerReady(const std::shared_ptr<RtcPeer>& peer);
  // Runs fn on a task of the current session (waited for when the session ends).
  void Go(std::function<void()> fn);
  // The current session's context, or a background one before the first session.
  base::Ctx SessionCtx() const;

  const Config& config() const { return config_; }
  Handler& handler() const { return *handler_; }
  const base::Logger& log() const { return log_; }

 private:
  // One session: returns why it ended; close_code is the server's close status.
  base::Status Session(const base::Ctx& run_ctx, uint16_t& close_code);
  void HandleMessage(const base::Ctx& sctx, const std::vector<IceServer>& servers,
                     std::string_view text);
  base::Result<std::shared_ptr<RtcPeer>> AddPeer(const Member& m, bool initiator,
                                                 const std::vector<IceServer>& servers);
  void CloseAll();

  const std::shared_ptr<Handler> handler_;
  const base::Logger log_;
  const Config config_;

  mutable std::mutex mu_;
  std::optional<Member> self_;
  std::map<std::string, std::shared_ptr<RtcPeer>> peers_;
  std::shared_ptr<base::http::WsClient> ws_;
  base::Ctx ctx_;
  std::optional<std::vector<IceServer>> relay_;
  base::TimePoint relayAt_{};
  int64_t relayQuotaAt_ = 0;  // unix ms; 0: no quota refusal since the last success

  std::unique_ptr<base::TaskSet> tasks_;  // the current session's tasks, reaped as they end
  std::mutex tasks_mu_;
};

// One member and the WebRTC connection to it.
class RtcPeer : public Peer, public std::enable_shared_from_this<RtcPeer> {
 public:
  RtcPeer(std::weak_ptr<RoomCore> room, Member m, bool initiator);

  std::string ID() const override { return member_.id; }
  std::string Name() const override { return member_.name; }
  bool HasCap(std::string_view cap) const override;
  bool Relayed() const override;
  base::Status SendControl(std::string_view json) override;
  base::Status SendBulk(const base::Ctx& ctx, std::string_view bytes) override;
  base::Status SendBulkText(const base::Ctx& ctx, std::string_view text) override;

  const Member& member() const { return member_; }
  bool initiator() const { return initiator_; }
  bool Desktop() const;
  // Marks the peer relayed and limited to relay candidates (a forced relay).
  void ForceRelay();

  // Makes a new connection with its two channels and installs it; the previous
  // connection is closed.
  base::Status Open(const std::vector<IceServer>& servers);
  base::Status Offer();
  void OnSignal(const SignalData& s);
  // Waits delay, then falls back to the relay unless connected by then; returns
  // early when ctx ends or the peer closes.
  void WatchDirect(const base::Ctx& ctx, std::chrono::milliseconds delay);
  void FallBack();
  void Close();
  bool IsCurrent(const rtc::PeerConnection* pc) const;
  // Orders the engine's notifications: OnPeerReady runs under notify_mu_ unless
  // the peer is gone, and MarkGone waits for it, so OnPeerGone always comes last.
  void NotifyReady(Handler& h);
  void MarkGone();

 private:
  base::Status sendBulk(const base::Ctx& ctx, std::string_view data, bool text);
  void receiveControl(std::string data, bool binary);
  void noteRoute(const std::shared_ptr<rtc::PeerConnection>& pc);
  void rebuildWithRelay(bool offer);
  void sendDescription(const rtc::Description& d);
  bool accepts(std::string_view candidate) const;

  const std::weak_ptr<RoomCore> room_;
  const Member member_;
  const bool initiator_;
  // Cancelled by Close: the peer's own waits end with it, so that members who come
  // and go leave no task waiting behind them.
  const base::Ctx closing_ = base::Context::WithCancel(base::Context::Background());

  mutable std::mutex mu_;
  bool desktop_ = false;
  std::optional<std::vector<std::string>> caps_;  // from the last valid hello
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> control_, bulk_;
  bool relayed_ = false;
  bool forceRelay_ = false;
  bool remoteSet_ = false;  // the current connection has a remote description
  std::vector<rtc::IceCandidate> queued_;
  std::shared_ptr<base::Signal> drained_;
  bool closed_ = false;
  std::atomic<bool> readyOnce_{false};
  std::mutex notify_mu_;
  bool gone_ = false;  // guarded by notify_mu_
  std::mutex rebuild_mu_;
};

}  // namespace veltrane::room
