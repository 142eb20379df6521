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

// The signalling endpoint of a room: ws for an http origin, wss otherwise.
base::Result<std::string> SignalingURL(const Config& c) {
  auto u = base::http::ParseUrl(c.Origin);
  if (!u) return base::Fail("room: bad origin " + c.Origin, base::ErrorKind::kInvalid);
  std::string scheme = u->scheme == "http" ? "ws" : "wss";
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  return scheme + "://" + host + ":" + u->port + "/api/trelm/rooms/" + base::PercentEncode(c.Room) +
         "/socket?name=" + base::PercentEncode(c.Name) + "&key=" + base::PercentEncode(c.Key);
}

bool SameUTCDay(int64_t a_ms, int64_t b_ms) {
  time_t a = a_ms / 1000, b = b_ms / 1000;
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
  std::lock_guard lock(mu_);
  return self_;
}

std::vector<std::string> RoomCore::PeerIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, p] : peers_) ids.push_back(id);
  return ids;
}

base::Status RoomCore::Run(const base::Ctx& ctx) {
  auto wait = config_.WaitUnit;
  while (!ctx->Done()) {
    uint16_t close_code = 0;
    auto st = Session(ctx, close_code);
    if (ctx->Done()) break;
    log_.Warn("room connection ended", {{"err", st ? base::Error("session ended") : st.error()}});
    if (close_code == 4003) wait = config_.WaitUnit * 60;
    if (!ctx->Sleep(wait)) break;
    if (wait < config_.WaitUnit * 30) wait *= 2;
  }
  CloseAll();
  return base::Fail(ctx->Err());
}

base::Status RoomCore::Session(const base::Ctx& run_ctx, uint16_t& close_code) {
  std::vector<IceServer> servers = config_.ICEServers;
  if (servers.empty()) {
    auto fetched = FetchIceServers(run_ctx, config_.Origin, false);
    if (!fetched) return base::Fail(fetched.error());
    servers = std::move(*fetched);
  }
  auto url = SignalingURL(config_);
  if (!url) return base::Fail(url.error());
  base::http::WsOptions opt;
  opt.url = *url;
  opt.origin = config_.Origin;
  opt.max_message = 1 << 20;
  auto dialed = base::http::WsClient::Dial(run_ctx, opt);
  if (!dialed) return base::Fail(dialed.error());
  std::shared_ptr<base::http::WsClient> ws = std::move(*dialed);

  auto sctx = base::Context::WithCancel(run_ctx);
  auto tasks = std::make_unique<base::TaskSet>();
  {
    std::lock_guard lock(tasks_mu_);
    tasks_ = std::move(tasks);
  }
  {
    std::lock_guard lock(mu_);
    ws_ = ws;
    ctx_ = sctx;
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
      close_code = ws->CloseCode();
      result = base::Fail(msg.error());
      break;
    }
    HandleMessage(sctx, servers, *msg);
  }

  CloseAll();
  sctx->Cancel();
  ws->Close();
  std::unique_ptr<base::TaskSet> done;
  {
    std::lock_guard lock(tasks_mu_);
    done = std::move(tasks_);
  }
  if (done) done->Wait();
  // Peers made by tasks that raced with the end of the session are closed too.
  CloseAll();
  return result;
}

void RoomCore::HandleMessage(const base::Ctx& sctx, const std::vector<IceServer>& servers,
                             std::string_view text) {
  auto m = DecodeRoomMessage(text);
  if (!m) return;
  if (m->type == "welcome") {
    const auto& self = m->self;
    {
      std::lock_guard lock(mu_);
      if (self) self_ = *self;
    }
    log_.Info("joined the room",
              {{"self", self ? self->id : std::string()}, {"others", m->peers.size()}});
    for (const auto& other : m->peers) {
      if (self && other.id == self->id) continue;
      auto peer = AddPeer(other, true, servers);
      if (!peer) {
        log_.Warn("peer setup failed", {{"peer", other.id}, {"err", peer.error()}});
        continue;
      }
      if (auto st = (*peer)->Offer(); !st) {
        log_.Warn("offer failed", {{"peer", other.id}, {"err", st.error()}});
      }
    }
  } else if (m->type == "peer-joined") {
    if (auto peer = AddPeer(m->peer, false, servers); !peer) {
      log_.Warn("peer setup failed", {{"peer", m->peer.id}, {"err", peer.error()}});
    }
  } else if (m->type == "peer-left") {
    RemovePeer(m->peerId);
  } else if (m->type == "signal") {
    {
      std::lock_guard lock(mu_);
      if (self_ && self_->id == m->from) return;  // never a peer of ourselves
    }
    std::shared_ptr<RtcPeer> peer;
    {
      std::lock_guard lock(mu_);
      if (auto it = peers_.find(m->from); it != peers_.end()) peer = it->second;
    }
    if (!peer) {
      auto made = AddPeer(Member{m->from, "", ""}, false, servers);
      if (!made) return;
      peer = *made;
    }
    peer->OnSignal(m->signal);
  } else if (m->type == "error") {
    log_.Warn("room error", {{"code", m->code}});
  }
  (void)sctx;
}

base::Result<std::shared_ptr<RtcPeer>> RoomCore::AddPeer(const Member& m, bool initiator,
                                                         const std::vector<IceServer>& servers) {
  std::shared_ptr<RtcPeer> peer;
  {
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(m.id); it != peers_.end()) return it->second;
    peer = std::make_shared<RtcPeer>(weak_from_this(), m, initiator);
    peers_[m.id] = peer;
  }
  std::vector<IceServer> use = servers;
  if (config_.ForceRelay) {
    auto relay = RelayServers();
    if (!relay) {
      RemovePeer(m.id);
      return base::Fail(relay.error());
    }
    peer->ForceRelay();
    use = std::move(*relay);
  }
  if (auto st = peer->Open(use); !st) {
    RemovePeer(m.id);
    return base::Fail(st.error());
  }
  if (!config_.NoRelay) {
    auto ctx = SessionCtx();
    Go([peer, ctx, wait = config_.DirectWatch] { peer->WatchDirect(ctx, wait); });
  }
  return peer;
}

void RoomCore::RemovePeer(const std::string& id) {
  std::shared_ptr<RtcPeer> peer;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    peer = it->second;
    peers_.erase(it);
  }
  peer->Close();
  peer->MarkGone();
  handler_->OnPeerGone(peer);
}

void RoomCore::CloseAll() {
  std::map<std::string, std::shared_ptr<RtcPeer>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(peers_);
  }
  for (auto& [id, peer] : old) {
    peer->Close();
    peer->MarkGone();
    handler_->OnPeerGone(peer);
  }
}

void RoomCore::PeerClosed(const std::shared_ptr<RtcPeer>& peer, const rtc::PeerConnection* pc) {
  if (!peer->IsCurrent(pc)) return;
  {
    // Only the peer of this id in the map now; a later peer of the same member stays.
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer->ID());
    if (it == peers_.end() || it->second != peer) return;
  }
  RemovePeer(peer->ID());
}

void RoomCore::PeerReady(const std::shared_ptr<RtcPeer>& peer) {
  peer->NotifyReady(*handler_);
}

void RoomCore::Signal(const std::string& to, const base::Json& data) {
  std::shared_ptr<base::http::WsClient> ws;
  base::Ctx ctx;
  {
    std::lock_guard lock(mu_);
    ws = ws_;
    ctx = ctx_;
  }
  if (!ws || !ctx) return;
  if (auto st = ws->Write(ctx, EncodeSignal(to, data), kSendLimit); !st) {
    log_.Warn("signal failed", {{"to", to}, {"err", st.error()}});
  }
}

void RoomCore::Go(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  if (!tasks_) return;              // no session: nothing may start
  (void)tasks_->Go(std::move(fn));  // no thread to be had: the task is dropped
}

base::Ctx RoomCore::SessionCtx() const {
  std::lock_guard lock(mu_);
  return ctx_ ? ctx_ : base::Context::Background();
}

// ---- relay credentials ----

base::Result<std::vector<IceServer>> RoomCore::RelayServers() {
  base::Ctx ctx;
  {
    std::lock_guard lock(mu_);
    if (relay_ && base::Clock::now() - relayAt_ < kRelayCacheFor) return *relay_;
    ctx = ctx_ ? ctx_ : base::Context::Background();
  }
  auto got = FetchIceServers(ctx, config_.Origin, true);
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  if (relayQuotaAt_ == 0) return false;
  int64_t now = config_.Now ? config_.Now() : base::NowMillis();
  return SameUTCDay(relayQuotaAt_, now);
}

}  // namespace veltrane::room
