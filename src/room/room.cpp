#include "room/room.h"

#include <ctime>

#include "base/file.h"
#include "base/http/url.h"
#include "base/percent.h"
#include "room/room_core.h"

namespace veltrane::room {

namespace {

constexpr auto kPingEvery = std::chrono::seconds(25);
constexpr auto kSendLimit = std::chrono::seconds(10);
constexpr auto kRelayCacheFor = std::chrono::seconds(3000);
// How long a member the origin lists waits for a kept peer to claim it: the notice
// comes over an open channel, so a few seconds is ample.
constexpr auto kClaimWait = std::chrono::seconds(3);
// How long an open connection outlives its member leaving the origin: the time for
// a member that reconnected to announce its new id.
constexpr auto kLeftGrace = std::chrono::seconds(15);
// The longest reconnect wait while peers are kept, in wait units: they need the
// origin back promptly for new members and for fall-backs.
constexpr int kKeptWaitCap = 4;
// Close statuses of a welcomed session after which the waits do not start again:
// replaced by another connection with our key, refused.
constexpr uint16_t kCloseReplaced = 4000;
constexpr uint16_t kCloseRefused = 4003;

// The signalling endpoint of a room: ws for an http origin, wss otherwise.
base::Result<std::string> SignalingURL(const Config& c) {
  auto u = base::http::ParseUrl(c.Origin);
  if (!u) return base::Fail("room: bad origin " + c.Origin, base::ErrorKind::kInvalid);
  std::string scheme = u->Scheme == "http" ? "ws" : "wss";
  std::string host = u->Host.find(':') != std::string::npos ? "[" + u->Host + "]" : u->Host;
  return scheme + "://" + host + ":" + u->Port + "/api/trelm/rooms/" + base::PercentEncode(c.Room) +
         "/socket?name=" + base::PercentEncode(c.Name) + "&key=" + base::PercentEncode(c.Key);
}

bool SameUTCDay(int64_t aMs, int64_t bMs) {
  time_t a = aMs / 1000, b = bMs / 1000;
  tm ta{}, tb{};
  gmtime_r(&a, &ta);
  gmtime_r(&b, &tb);
  return ta.tm_year == tb.tm_year && ta.tm_yday == tb.tm_yday;
}

}  // namespace

// ---- Room ----

std::shared_ptr<Room> Room::New(std::shared_ptr<Handler> handler, base::Logger log, Config config) {
  return std::shared_ptr<Room>(
      new Room(std::make_shared<RoomCore>(std::move(handler), std::move(log), std::move(config))));
}
Room::~Room() = default;
base::Status Room::Run(const base::Ctx& ctx) {
  return core_->Run(ctx);
}

std::function<base::Status(const base::Ctx&)> Room::Runner(std::weak_ptr<Room> room) {
  return [room = std::move(room)](const base::Ctx& ctx) -> base::Status {
    auto r = room.lock();
    if (!r) return base::Fail(ctx->Err());
    return r->Run(ctx);
  };
}
bool Room::RelayQuotaUsed() const {
  return core_->RelayQuotaUsed();
}
base::Result<std::vector<IceServer>> Room::RelayServers() {
  return core_->RelayServers();
}
std::optional<Member> Room::Self() const {
  return core_->Self();
}
std::vector<std::string> Room::PeerIDs() const {
  return core_->PeerIDs();
}

// ---- RoomCore ----

RoomCore::RoomCore(std::shared_ptr<Handler> handler, base::Logger log, Config config)
    : handler_(std::move(handler)), log_(std::move(log)), config_(std::move(config)) {}

std::optional<Member> RoomCore::Self() const {
  base::MutexLock lock(mu_);
  return self_;
}

std::vector<std::string> RoomCore::PeerIDs() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, p] : peers_) ids.push_back(id);
  return ids;
}

base::Status RoomCore::Run(const base::Ctx& ctx) {
  const auto unit = config_.WaitUnit;
  auto wait = unit;
  while (!ctx->Done()) {
    uint16_t closeCode = 0;
    bool welcomed = false;
    auto st = session(ctx, closeCode, welcomed);
    if (ctx->Done()) break;
    log_.Warn("room connection ended", {{"err", st ? base::Error("session ended") : st.error()}});
    // The origin was there: it went away now, so try again soon. Two installations
    // with one key replace each other; they keep the growing waits.
    if (welcomed && closeCode != kCloseReplaced && closeCode != kCloseRefused) wait = unit;
    if (closeCode == kCloseRefused) wait = unit * 60;
    auto sleep = wait;
    bool kept = false;
    {
      base::MutexLock lock(mu_);
      kept = !peers_.empty();
    }
    if (kept && closeCode != kCloseRefused) sleep = std::min(sleep, unit * kKeptWaitCap);
    if (!ctx->Sleep(sleep)) break;
    if (wait < unit * 30) wait *= 2;
  }
  closeAll();
  return base::Fail(ctx->Err());
}

base::Status RoomCore::session(const base::Ctx& runCtx, uint16_t& closeCode, bool& welcomed) {
  std::vector<IceServer> servers = config_.ICEServers;
  if (servers.empty()) {
    auto fetched = FetchIceServers(runCtx, config_.Origin, false);
    if (!fetched) return base::Fail(fetched.error());
    servers = std::move(*fetched);
  }
  auto url = SignalingURL(config_);
  if (!url) return base::Fail(url.error());
  base::http::WsOptions opt;
  opt.Url = *url;
  opt.Origin = config_.Origin;
  opt.MaxMessage = 1 << 20;
  auto dialed = base::http::WsClient::Dial(runCtx, opt);
  if (!dialed) return base::Fail(dialed.error());
  std::shared_ptr<base::http::WsClient> ws = std::move(*dialed);

  auto sctx = base::Context::WithCancel(runCtx);
  auto tasks = std::make_unique<base::TaskSet>();
  {
    base::MutexLock lock(tasksMu_);
    tasks_ = std::move(tasks);
  }
  {
    base::MutexLock lock(mu_);
    ws_ = ws;
    ctx_ = sctx;
    live_ = true;
    welcomed_ = false;
    servers_ = servers;
  }
  Go([ws, sctx] {
    while (sctx->Sleep(kPingEvery)) {
      (void)ws->Write(base::Context::Background(), "ping", std::chrono::hours(24));
    }
  });

  base::Status result;
  for (;;) {
    auto msg = ws->Read(sctx);
    if (!msg) {
      closeCode = ws->CloseCode();
      result = base::Fail(msg.error());
      break;
    }
    handleMessage(sctx, servers, *msg);
  }
  {
    base::MutexLock lock(mu_);
    welcomed = welcomed_;
    welcomed_ = false;
    live_ = false;
    ws_ = nullptr;
    waiting_.clear();
    present_.clear();
  }

  sctx->Cancel();
  ws->Close();
  std::unique_ptr<base::TaskSet> done;
  {
    base::MutexLock lock(tasksMu_);
    done = std::move(tasks_);
  }
  if (done) done->Wait();
  // Peers made by tasks that raced with the end of the session are seen to as well.
  // When the room stops, Run closes them all.
  if (!runCtx->Done()) keepEstablished();
  return result;
}

void RoomCore::handleMessage(const base::Ctx& sctx, const std::vector<IceServer>& servers,
                             std::string_view text) {
  auto m = DecodeRoomMessage(text);
  if (!m) return;
  if (m->Type == "welcome") {
    const auto& self = m->Self;
    std::vector<std::shared_ptr<RtcPeer>> kept;
    {
      base::MutexLock lock(mu_);
      if (self) self_ = *self;
      welcomed_ = true;
      for (const auto& [id, p] : peers_) kept.push_back(p);
    }
    log_.Info("joined the room", {{"self", self ? self->ID : std::string()},
                                  {"others", m->Peers.size()},
                                  {"kept", kept.size()}});
    // The members of kept peers learn our new id first, so that they claim us
    // instead of waiting for a new connection.
    if (self) {
      for (const auto& p : kept) p->AnnounceID(self->ID);
    }
    for (const auto& other : m->Peers) {
      if (self && other.ID == self->ID) continue;
      place(other, true, servers);
    }
  } else if (m->Type == "peer-joined") {
    place(m->Peer, false, servers);
  } else if (m->Type == "peer-left") {
    memberLeft(m->PeerID);
  } else if (m->Type == "signal") {
    {
      base::MutexLock lock(mu_);
      if (self_ && self_->ID == m->From) return;  // never a peer of ourselves
    }
    std::shared_ptr<RtcPeer> peer;
    {
      base::MutexLock lock(mu_);
      if (auto it = peers_.find(m->From); it != peers_.end()) peer = it->second;
    }
    if (!peer) {
      auto made = addPeer(Member{m->From, "", ""}, false, servers);
      if (!made) return;
      peer = *made;
    }
    peer->OnSignal(m->Signal);
  } else if (m->Type == "error") {
    log_.Warn("room error", {{"code", m->Code}});
  }
  (void)sctx;
}

void RoomCore::place(const Member& m, bool initiator, const std::vector<IceServer>& servers) {
  base::Ctx waitCtx;
  {
    base::MutexLock lock(mu_);
    present_[m.ID] = Listed{m, initiator};
    if (auto it = peers_.find(m.ID); it != peers_.end()) {
      kept_.erase(it->second);  // a kept peer whose member kept its id; any other stays as it is
      return;
    }
    if (waiting_.contains(m.ID)) return;
    if (!kept_.empty()) {
      waiting_[m.ID] = Listed{m, initiator};
      waitCtx = ctx_;
    }
  }
  if (!waitCtx) {
    connect(m, initiator, servers);
    return;
  }
  log_.Debug("member waits for a kept peer to claim it", {{"peer", m.ID}});
  Go([this, id = m.ID, waitCtx, servers] {
    if (waitCtx->Sleep(kClaimWait)) connectWaiting(id, servers);
  });
}

void RoomCore::connect(const Member& m, bool initiator, const std::vector<IceServer>& servers) {
  {
    // A peer made meanwhile (by the member's own offer, or a claim) is not offered to again.
    base::MutexLock lock(mu_);
    if (peers_.contains(m.ID)) return;
  }
  auto peer = addPeer(m, initiator, servers);
  if (!peer) {
    log_.Warn("peer setup failed", {{"peer", m.ID}, {"err", peer.error()}});
    return;
  }
  if (!initiator) return;
  if (auto st = (*peer)->Offer(); !st) {
    log_.Warn("offer failed", {{"peer", m.ID}, {"err", st.error()}});
  }
}

void RoomCore::connectWaiting(const std::string& id, const std::vector<IceServer>& servers) {
  Listed w;
  {
    base::MutexLock lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;  // claimed, gone, or connected by its own offer
    w = std::move(it->second);
    waiting_.erase(it);
  }
  connect(w.Member, w.Initiator, servers);
}

void RoomCore::memberLeft(const std::string& id) {
  std::shared_ptr<RtcPeer> peer;
  base::Ctx ctx;
  {
    base::MutexLock lock(mu_);
    waiting_.erase(id);
    present_.erase(id);
    if (auto it = peers_.find(id); it != peers_.end()) peer = it->second;
    ctx = ctx_;
  }
  if (!peer) return;
  if (!peer->Established()) {
    RemovePeer(id);
    return;
  }
  // Its member may only have lost its own socket: the connection stays while it
  // reconnects and announces its new id.
  std::shared_ptr<RtcPeer> stale;
  {
    base::MutexLock lock(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end() || it->second != peer) return;
    kept_.insert(peer);
    stale = moveLocked(peer);
  }
  if (stale) {
    dropPeer(stale);
    return;
  }
  Go([this, peer, ctx] {
    if (!ctx || !ctx->Sleep(kLeftGrace)) return;
    bool unclaimed = false;
    {
      base::MutexLock lock(mu_);
      unclaimed = kept_.contains(peer);
    }
    if (unclaimed) dropPeer(peer);
  });
}

std::shared_ptr<RtcPeer> RoomCore::moveLocked(const std::shared_ptr<RtcPeer>& peer) {
  if (!kept_.contains(peer)) return nullptr;
  std::string to = peer->TakeAnnouncedID();  // a notice moves a peer once
  if (to.empty()) return nullptr;
  std::string from = peer->SignalID();
  auto it = peers_.find(from);
  if (it == peers_.end() || it->second != peer) return nullptr;
  if (self_ && self_->ID == to) return nullptr;
  if (to == from) {
    kept_.erase(peer);
    return nullptr;
  }
  if (auto other = peers_.find(to); other != peers_.end()) return peer;
  peers_.erase(it);
  peer->SetSignalID(to);
  peers_[to] = peer;
  kept_.erase(peer);
  waiting_.erase(to);
  return nullptr;
}

void RoomCore::PeerMoved(const std::shared_ptr<RtcPeer>& peer, const std::string& id) {
  std::shared_ptr<RtcPeer> stale;
  bool moved = false;
  {
    base::MutexLock lock(mu_);
    bool wasKept = kept_.contains(peer);
    stale = moveLocked(peer);
    moved = wasKept && !kept_.contains(peer);
  }
  if (stale) {
    // Its member has a newer connection to us already; the newer one stays.
    log_.Info("kept peer has a newer connection", {{"peer", peer->ID()}, {"now", id}});
    dropPeer(stale);
  } else if (moved) {
    log_.Info("kept peer claimed", {{"peer", peer->ID()}, {"now", id}});
  }
}

base::Result<std::shared_ptr<RtcPeer>> RoomCore::addPeer(const Member& m, bool initiator,
                                                         const std::vector<IceServer>& servers) {
  std::shared_ptr<RtcPeer> peer;
  {
    base::MutexLock lock(mu_);
    if (auto it = peers_.find(m.ID); it != peers_.end()) return it->second;
    peer = std::make_shared<RtcPeer>(weak_from_this(), m, initiator);
    peers_[m.ID] = peer;
    waiting_.erase(m.ID);
  }
  std::vector<IceServer> use = servers;
  if (config_.ForceRelay) {
    auto relay = RelayServers();
    if (!relay) {
      RemovePeer(m.ID);
      return base::Fail(relay.error());
    }
    peer->ForceRelay();
    use = std::move(*relay);
  }
  if (auto st = peer->Open(use); !st) {
    RemovePeer(m.ID);
    return base::Fail(st.error());
  }
  if (!config_.NoRelay) {
    auto ctx = SessionCtx();
    Go([peer, ctx, wait = config_.DirectWatch] { peer->WatchDirect(ctx, wait); });
  }
  return peer;
}

void RoomCore::dropPeer(const std::shared_ptr<RtcPeer>& peer) {
  {
    base::MutexLock lock(mu_);
    auto it = peers_.find(peer->SignalID());
    if (it == peers_.end() || it->second != peer) return;
    peers_.erase(it);
    kept_.erase(peer);
  }
  peer->Close();
  peer->MarkGone();
  handler_->OnPeerGone(peer);
}

void RoomCore::RemovePeer(const std::string& id) {
  std::shared_ptr<RtcPeer> peer;
  {
    base::MutexLock lock(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    peer = it->second;
  }
  dropPeer(peer);
}

void RoomCore::keepEstablished() {
  std::vector<std::shared_ptr<RtcPeer>> all;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, p] : peers_) all.push_back(p);
  }
  std::vector<std::shared_ptr<RtcPeer>> keep, stale;
  for (const auto& p : all) {
    if (p->Established()) {
      p->MarkCarried();
      keep.push_back(p);
    } else {
      dropPeer(p);  // still negotiating: that needs the signalling that just ended
    }
  }
  {
    base::MutexLock lock(mu_);
    for (const auto& p : keep) {
      auto it = peers_.find(p->SignalID());
      if (it == peers_.end() || it->second != p) continue;
      kept_.insert(p);
      if (auto dup = moveLocked(p)) stale.push_back(dup);
    }
  }
  for (const auto& p : stale) dropPeer(p);
  if (!keep.empty()) log_.Info("peers kept while the room reconnects", {{"peers", keep.size()}});
}

void RoomCore::closeAll() {
  std::map<std::string, std::shared_ptr<RtcPeer>> old;
  {
    base::MutexLock lock(mu_);
    old.swap(peers_);
    kept_.clear();
  }
  for (auto& [id, peer] : old) {
    peer->Close();
    peer->MarkGone();
    handler_->OnPeerGone(peer);
  }
}

void RoomCore::PeerClosed(const std::shared_ptr<RtcPeer>& peer, const rtc::PeerConnection* pc) {
  if (!peer->IsCurrent(pc)) return;
  std::string id = peer->SignalID();
  {
    // Only the peer of this id in the map now; a later peer of the same member stays.
    base::MutexLock lock(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end() || it->second != peer) return;
  }
  dropPeer(peer);
  // A kept connection that its member closed while the origin lists it (a member
  // that dropped it when we left the origin): connect again as the listing says.
  if (!peer->Carried()) return;
  Listed listed;
  {
    base::MutexLock lock(mu_);
    auto it = present_.find(id);
    if (!live_ || it == present_.end()) return;
    listed = it->second;
  }
  Go([this, listed] {
    std::vector<IceServer> servers;
    {
      base::MutexLock lock(mu_);
      if (!live_ || !present_.contains(listed.Member.ID)) return;
      servers = servers_;
    }
    connect(listed.Member, listed.Initiator, servers);
  });
}

void RoomCore::PeerFailed(const std::shared_ptr<RtcPeer>& peer, const rtc::PeerConnection* pc) {
  if (!peer->IsCurrent(pc)) return;
  bool drop = false;
  {
    base::MutexLock lock(mu_);
    drop = !live_ || kept_.contains(peer);
  }
  if (drop) {
    log_.Info("kept peer connection failed", {{"peer", peer->ID()}});
    dropPeer(peer);
    return;
  }
  // The fall-back waits (relay credentials, a pause); not on the connection's thread.
  Go([peer] { peer->FallBack(); });
}

void RoomCore::PeerReady(const std::shared_ptr<RtcPeer>& peer) {
  peer->NotifyReady(*handler_);
}

void RoomCore::Signal(const std::string& to, const base::Json& data) {
  std::shared_ptr<base::http::WsClient> ws;
  base::Ctx ctx;
  {
    base::MutexLock lock(mu_);
    ws = ws_;
    ctx = ctx_;
  }
  if (!ws || !ctx) return;
  if (auto st = ws->Write(ctx, EncodeSignal(to, data), kSendLimit); !st) {
    log_.Warn("signal failed", {{"to", to}, {"err", st.error()}});
  }
}

void RoomCore::Go(std::function<void()> fn) {
  base::MutexLock lock(tasksMu_);
  if (!tasks_) return;              // no session: nothing may start
  (void)tasks_->Go(std::move(fn));  // no thread to be had: the task is dropped
}

base::Ctx RoomCore::SessionCtx() const {
  base::MutexLock lock(mu_);
  return ctx_ ? ctx_ : base::Context::Background();
}

// ---- relay credentials ----

base::Result<std::vector<IceServer>> RoomCore::RelayServers() {
  base::Ctx ctx;
  {
    base::MutexLock lock(mu_);
    if (relay_ && base::Clock::now() - relayAt_ < kRelayCacheFor) return *relay_;
    ctx = ctx_ ? ctx_ : base::Context::Background();
  }
  auto got = FetchIceServers(ctx, config_.Origin, true);
  base::MutexLock lock(mu_);
  if (!got) {
    if (IsQuotaError(got.error())) relayQuotaAt_ = config_.Now ? config_.Now() : base::NowMillis();
    return base::Fail(got.error());
  }
  relay_ = *got;
  relayAt_ = base::Clock::now();
  relayQuotaAt_ = 0;
  return std::move(*got);
}

bool RoomCore::RelayQuotaUsed() const {
  base::MutexLock lock(mu_);
  if (relayQuotaAt_ == 0) return false;
  int64_t now = config_.Now ? config_.Now() : base::NowMillis();
  return SameUTCDay(relayQuotaAt_, now);
}

}  // namespace veltrane::room
