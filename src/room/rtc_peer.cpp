#include <algorithm>
#include <utility>

#include "room/room_core.h"

namespace veltrane::room {

namespace {

constexpr size_t kControlSendMax = 245760;     // 240 KiB
constexpr size_t kControlReceiveMax = 524288;  // 512 KiB
constexpr size_t kBulkAhead = 4194304;         // 4 MiB
// A paced control message waits while this much is queued, checking this often.
constexpr size_t kControlAhead = 1048576;  // 1 MiB
constexpr auto kControlRecheck = std::chrono::milliseconds(5);
constexpr size_t kBulkLow = 1048576;  // 1 MiB
// Announced in every hello: packets beyond 1,200 bytes where probes show the
// direct path carries them, used only when the other side announces it too.
constexpr std::string_view kPathMtuCap = "pmtud";
constexpr auto kBulkRecheck = std::chrono::seconds(5);

// The description without the candidate lines that filter refuses.
std::string FilterSdp(const std::string& sdp, const std::function<bool(std::string_view)>& filter) {
  std::string out;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t nl = sdp.find('\n', at);
    size_t end = nl == std::string::npos ? sdp.size() : nl + 1;
    std::string_view line(sdp.data() + at, end - at);
    if (!line.starts_with("a=candidate:") || filter(line.substr(2))) out.append(line);
    at = end;
  }
  return out;
}

}  // namespace

RtcPeer::RtcPeer(std::weak_ptr<RoomCore> room, Member m, bool initiator)
    : room_(std::move(room)), member_(std::move(m)), initiator_(initiator), signalID_(member_.ID) {}

std::string RtcPeer::SignalID() const {
  base::MutexLock lock(idMu_);
  return signalID_;
}

void RtcPeer::SetSignalID(std::string id) {
  base::MutexLock lock(idMu_);
  signalID_ = std::move(id);
}

std::string RtcPeer::TakeAnnouncedID() {
  base::MutexLock lock(idMu_);
  return std::exchange(announcedID_, std::string());
}

bool RtcPeer::Established() const {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> control;
  {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    pc = pc_;
    control = control_;
  }
  if (!pc || !control || !control->IsOpen()) return false;
  auto s = pc->State();
  return s == rtc::ConnectionState::kConnected || s == rtc::ConnectionState::kDisconnected;
}

void RtcPeer::AnnounceID(const std::string& id) {
  (void)SendControl(EncodeMemberID(id));  // a peer that cannot hear it is dropped in time
}

bool RtcPeer::HasCap(std::string_view cap) const {
  base::MutexLock lock(mu_);
  if (!caps_) return false;
  for (const auto& c : *caps_) {
    if (c == cap) return true;
  }
  return false;
}

bool RtcPeer::Relayed() const {
  base::MutexLock lock(mu_);
  return relayed_;
}

bool RtcPeer::Desktop() const {
  base::MutexLock lock(mu_);
  return desktop_;
}

void RtcPeer::ForceRelay() {
  base::MutexLock lock(mu_);
  relayed_ = true;
  forceRelay_ = true;
}

bool RtcPeer::IsCurrent(const rtc::PeerConnection* pc) const {
  base::MutexLock lock(mu_);
  return pc_.get() == pc;
}

bool RtcPeer::accepts(std::string_view candidate) const {
  auto room = room_.lock();
  return !room || !room->Configuration().CandidateFilter ||
         room->Configuration().CandidateFilter(candidate);
}

// ---- sending ----

base::Status RtcPeer::SendControl(std::string_view json) {
  if (json.size() > kControlSendMax) return base::Fail("room: control packet too large");
  std::shared_ptr<rtc::DataChannel> ch;
  {
    base::MutexLock lock(mu_);
    ch = control_;
  }
  if (!ch || !ch->IsOpen()) return base::Fail("room: control channel not open");
  return ch->SendText(json);
}

base::Status RtcPeer::SendControlPaced(const base::Ctx& ctx, std::string_view json) {
  for (;;) {
    std::shared_ptr<rtc::DataChannel> ch;
    {
      base::MutexLock lock(mu_);
      ch = control_;
    }
    if (!ch || !ch->IsOpen() || ch->BufferedAmount() <= kControlAhead) return SendControl(json);
    if (!ctx->Sleep(kControlRecheck)) return base::Fail(ctx->Err());
  }
}

base::Status RtcPeer::SendBulk(const base::Ctx& ctx, std::string_view bytes) {
  return sendBulk(ctx, bytes, false);
}

base::Status RtcPeer::SendBulkText(const base::Ctx& ctx, std::string_view text) {
  return sendBulk(ctx, text, true);
}

base::Status RtcPeer::sendBulk(const base::Ctx& ctx, std::string_view data, bool text) {
  for (;;) {
    std::shared_ptr<rtc::DataChannel> ch;
    std::shared_ptr<base::Signal> drained;
    {
      base::MutexLock lock(mu_);
      ch = bulk_;
      drained = drained_;
    }
    if (!ch || !ch->IsOpen()) return base::Fail("room: bulk channel not open");
    if (ch->BufferedAmount() <= kBulkAhead) return text ? ch->SendText(data) : ch->SendBinary(data);
    if (ctx->Done()) return base::Fail(ctx->Err());
    drained->WaitUntil(ctx, base::Clock::now() + kBulkRecheck);
    if (ctx->Done()) return base::Fail(ctx->Err());
  }
}

// ---- the connection ----

base::Status RtcPeer::Open(const std::vector<IceServer>& servers) {
  auto room = room_.lock();
  if (!room) return base::Fail("room: gone");
  rtc::Configuration cfg;
  cfg.IceServers = ToRtc(servers);
  cfg.LoopbackOnly = room->Configuration().LoopbackOnly;
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::Fail("room: peer closed");
    cfg.RelayOnly = forceRelay_;
  }
  std::weak_ptr<RtcPeer> weak = weak_from_this();
  // The connection's own callbacks learn which connection they belong to through
  // this slot, filled in once Create returns (before any callback can fire: they
  // start with negotiation).
  auto selfPc = std::make_shared<std::weak_ptr<rtc::PeerConnection>>();
  rtc::PeerConnection::Callbacks cb;
  cb.OnCandidate = [weak](const rtc::IceCandidate& c) {
    auto p = weak.lock();
    auto room = p ? p->room_.lock() : nullptr;
    if (!room || !p->accepts(c.Candidate)) return;
    room->Signal(p->SignalID(), CandidateSignal(c));
  };
  cb.OnState = [weak, selfPc](rtc::ConnectionState s) {
    auto p = weak.lock();
    auto room = p ? p->room_.lock() : nullptr;
    auto pc = selfPc->lock();
    if (!room || !pc) return;
    room->Log().Debug("peer connection", {{"peer", p->member_.ID},
                                          {"name", p->member_.Name},
                                          {"state", std::string(rtc::StateName(s))},
                                          {"desktop", p->Desktop()}});
    if (s == rtc::ConnectionState::kConnected) {
      p->noteRoute(pc);
    } else if (s == rtc::ConnectionState::kFailed) {
      room->PeerFailed(p, pc.get());
    } else if (s == rtc::ConnectionState::kClosed) {
      room->PeerClosed(p, pc.get());
    }
  };
  cb.OnDataChannel = [](std::shared_ptr<rtc::DataChannel> ch) {
    ch->Close();  // only the two negotiated channels are ours
  };
  auto made = rtc::PeerConnection::Create(cfg, std::move(cb));
  if (!made) return base::Fail(made.error());
  auto pc = *made;
  *selfPc = pc;
  auto control = pc->CreateDataChannel(0, "chat");
  auto bulk = pc->CreateDataChannel(1, "file");
  if (!control || !bulk) {
    pc->Close();
    return base::Fail("room: cannot create the data channels");
  }
  auto drained = std::make_shared<base::Signal>();
  bulk->SetBufferedAmountLowThreshold(kBulkLow);
  bulk->OnBufferedAmountLow([drained] { drained->Notify(); });
  // The channel's own callback must not own it.
  control->OnOpen([weak, wcontrol = std::weak_ptr<rtc::DataChannel>(control)] {
    auto p = weak.lock();
    auto room = p ? p->room_.lock() : nullptr;
    auto control = wcontrol.lock();
    if (!room || !control) return;
    auto caps = room->Configuration().Caps;
    caps.emplace_back(kPathMtuCap);
    (void)control->SendText(EncodeHello(caps));
  });
  control->OnMessage([weak](std::string data, bool binary) {
    if (auto p = weak.lock()) p->receiveControl(std::move(data), binary);
  });
  bulk->OnMessage([weak](std::string data, bool binary) {
    auto p = weak.lock();
    auto room = p ? p->room_.lock() : nullptr;
    if (room) room->Events().OnBulk(p, !binary, data);
  });

  std::shared_ptr<rtc::PeerConnection> old;
  {
    base::MutexLock lock(mu_);
    if (closed_) {
      old = pc;  // closed meanwhile: the new connection goes at once
    } else {
      old = std::move(pc_);
      pc_ = pc;
      control_ = control;
      bulk_ = bulk;
      drained_ = drained;
      queued_.clear();
      remoteSet_ = false;
    }
  }
  if (old) old->Close();
  return {};
}

void RtcPeer::sendDescription(const rtc::Description& d) {
  auto room = room_.lock();
  if (!room) return;
  rtc::Description out = d;
  if (room->Configuration().CandidateFilter)
    out.Sdp = FilterSdp(d.Sdp, room->Configuration().CandidateFilter);
  room->Signal(SignalID(), DescriptionSignal(out));
}

base::Status RtcPeer::Offer() {
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    base::MutexLock lock(mu_);
    pc = pc_;
  }
  if (!pc) return base::Fail("room: no connection");
  auto offer = pc->CreateOffer();
  if (!offer) return base::Fail(offer.error());
  sendDescription(*offer);
  return {};
}

void RtcPeer::OnSignal(const SignalData& s) {
  if (s.Client == kClient) {
    base::MutexLock lock(mu_);
    desktop_ = true;
  }
  if (s.Kind == "relay") {
    // A side that rebuilt over the relay sends an offer when it is the initiator;
    // the initiator answering the other side's fresh "relay" does the same, so the
    // rebuilt connections always get an offer.
    if (s.Fresh) rebuildWithRelay(initiator_);
    return;
  }
  // A rebuild in progress installs the connection these signals belong to.
  base::MutexLock rebuild(rebuildMu_);
  if (s.Kind == "candidate") {
    if (!s.Candidate || !accepts(s.Candidate->Candidate)) return;
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      base::MutexLock lock(mu_);
      if (!remoteSet_) {
        if (queued_.size() < 1000) queued_.push_back(*s.Candidate);
        return;
      }
      pc = pc_;
    }
    if (pc) (void)pc->AddRemoteCandidate(*s.Candidate);
  } else if (s.Kind == "description") {
    if (!s.Description) return;
    rtc::Description desc = *s.Description;
    if (auto room = room_.lock(); room && room->Configuration().CandidateFilter) {
      desc.Sdp = FilterSdp(desc.Sdp, room->Configuration().CandidateFilter);
    }
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      base::MutexLock lock(mu_);
      pc = pc_;
    }
    if (!pc || !pc->SetRemoteDescription(desc)) return;
    std::vector<rtc::IceCandidate> queued;
    {
      base::MutexLock lock(mu_);
      if (pc_ == pc) {
        remoteSet_ = true;
        queued.swap(queued_);
      }
    }
    for (const auto& c : queued) (void)pc->AddRemoteCandidate(c);
    if (desc.Type == "offer") {
      auto answer = pc->CreateAnswer();
      if (answer) sendDescription(*answer);
    }
  }
}

// ---- control messages ----

void RtcPeer::receiveControl(std::string data, bool binary) {
  if (binary || data.size() > kControlReceiveMax) return;
  auto room = room_.lock();
  if (!room) return;
  auto j = base::ParseJson(data);
  if (!j || !j->is_object()) return;
  std::string t;
  if (!base::ReadField(*j, "t", t)) return;
  if (t == "member") {
    if (auto id = DecodeMemberID(*j)) {
      {
        base::MutexLock lock(idMu_);
        announcedID_ = *id;
      }
      room->PeerMoved(shared_from_this(), *id);
    }
    return;
  }
  if (t != "hello") {
    room->Events().OnControl(shared_from_this(), t, data);
    return;
  }
  auto hello = DecodeHello(*j);
  if (!hello) return;
  std::vector<std::string> caps = std::move(*hello);
  const bool pmtud = std::find(caps.begin(), caps.end(), kPathMtuCap) != caps.end();
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    base::MutexLock lock(mu_);
    caps_ = std::move(caps);
    pc = pc_;
  }
  if (pmtud && pc) pc->SearchPathMtu();
  if (!readyOnce_.exchange(true)) room->PeerReady(shared_from_this());
}

// ---- routes and the relay ----

void RtcPeer::noteRoute(const std::shared_ptr<rtc::PeerConnection>& pc) {
  auto pair = pc->GetSelectedPair();
  if (!pair) return;
  auto room = room_.lock();
  bool relayed = pair->LocalType == "relay" || pair->RemoteType == "relay" ||
                 (room && room->Configuration().AssumeRelayed);
  base::MutexLock lock(mu_);
  if (pc_ == pc) relayed_ = relayed;
}

void RtcPeer::WatchDirect(const base::Ctx& ctx, std::chrono::milliseconds delay) {
  auto wait = base::Context::WithCancel(ctx);
  auto reg = closing_->OnCancel([wait] { wait->Cancel(); });
  if (!wait->Sleep(delay)) return;
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    base::MutexLock lock(mu_);
    if (closed_ || relayed_ || !pc_) return;
    pc = pc_;
  }
  if (pc->State() != rtc::ConnectionState::kConnected) FallBack();
}

void RtcPeer::FallBack() {
  auto room = room_.lock();
  if (!room) return;
  bool desktop = Desktop();
  room->Log().Info("direct connection did not come up; trying the relay",
                   {{"peer", member_.ID}, {"desktop", desktop}});
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
  }
  if (desktop) {
    room->Signal(SignalID(), RelaySignal(true));
    rebuildWithRelay(initiator_);
    return;
  }
  room->Signal(SignalID(), RelaySignal(false));
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    base::MutexLock lock(mu_);
    pc = pc_;
  }
  if (!initiator_ || !pc) return;
  if (!room->SessionCtx()->Sleep(std::chrono::seconds(1))) return;
  pc->RestartIce();
  auto offer = pc->CreateOffer();
  if (offer) sendDescription(*offer);
}

void RtcPeer::rebuildWithRelay(bool offer) {
  base::MutexLock rebuild(rebuildMu_);
  {
    base::MutexLock lock(mu_);
    if (relayed_ || closed_) return;
    relayed_ = true;
  }
  auto room = room_.lock();
  if (!room) return;
  auto servers = room->RelayServers();
  if (!servers) {
    room->Log().Warn("relay credentials unavailable", {{"err", servers.error()}});
    return;
  }
  if (auto st = Open(*servers); st && offer) (void)Offer();
}

void RtcPeer::NotifyReady(Handler& h) {
  base::MutexLock lock(notifyMu_);
  if (!gone_) h.OnPeerReady(shared_from_this());
}

void RtcPeer::MarkGone() {
  base::MutexLock lock(notifyMu_);
  gone_ = true;
}

void RtcPeer::Close() {
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    pc = pc_;
  }
  closing_->Cancel();
  if (pc) pc->Close();
}

}  // namespace veltrane::room
