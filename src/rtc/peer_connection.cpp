#include "rtc/peer_connection.h"

#include <gio/gio.h>
#include <glib-object.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "base/random.h"
#include "base/serial.h"
#include "rtc/dtls.h"
#include "rtc/event_loop.h"
#include "rtc/ice_url.h"
#include "rtc/mdns_lookup.h"
#include "rtc/outbox.h"
#include "rtc/remote_candidates.h"
#include "rtc/sctp_transport.h"
#include "rtc/sdp.h"

namespace veltrane::rtc {

std::string_view StateName(PeerState s) {
  switch (s) {
    case PeerState::kNew: return "new";
    case PeerState::kConnecting: return "connecting";
    case PeerState::kConnected: return "connected";
    case PeerState::kDisconnected: return "disconnected";
    case PeerState::kFailed: return "failed";
    case PeerState::kClosed: return "closed";
  }
  return "new";
}

namespace {

constexpr int kSocketBufferBytes = 4 << 20;

// A browser's responder answers within milliseconds on the same link; a name that
// is still unanswered after this is on no network we share.
constexpr std::chrono::milliseconds kMdnsLookupTimeout{3000};
// Browsers announce one mDNS name per interface; more lookups at once than this
// from one peer are dropped rather than queued.
constexpr size_t kMaxMdnsLookups = 8;

std::string TypeName(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  return "";
}

std::string AddressText(const NiceAddress& a) {
  char buf[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&a, buf);
  return std::string(buf) + ":" + std::to_string(nice_address_get_port(&a));
}

uint64_t RandomSessionId() {
  std::string b = base::RandomBytes(8);
  uint64_t v = 0;
  for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
  return v >> 2;  // a positive 62-bit number, as descriptions usually carry
}

}  // namespace

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  Configuration config;
  Callbacks cb;
  std::shared_ptr<base::Serial> serial = std::make_shared<base::Serial>();

  // Set up once on the loop thread; used there only (and by nice_agent_send).
  NiceAgent* agent = nullptr;
  guint stream = 0;
  GSource* dtls_timer = nullptr;
  std::shared_ptr<Outbox> outbox;  // made with the agent; DTLS sends through it
  std::map<uint64_t, std::unique_ptr<MdnsLookup>> lookups;  // the peer's mDNS names, by number
  uint64_t next_lookup = 0;
  bool peer_done_deferred = false;  // the peer's end of candidates waits for the lookups

  mutable std::mutex mu;  // everything below
  PeerState state = PeerState::kNew;
  bool closed = false;
  bool offerer = false;       // made the first offer
  bool have_local = false;    // a local description exists
  std::string local_type;     // "offer" or "answer": the last local description
  bool have_remote = false;   // a remote description exists
  bool gathering_started = false;
  bool gathering_done = false;
  bool restart_pending = false;
  bool ice_connected = false;
  std::string local_ufrag, local_pwd;
  uint64_t session_id = RandomSessionId();
  uint64_t session_version = 1;
  std::string mid = "0";
  bool legacy_sctp = false;
  std::string local_setup = "actpass";
  std::vector<std::string> local_candidates;
  std::optional<RemoteSession> remote;
  std::vector<IceCandidate> pending_candidates;  // before the remote description
  size_t remote_candidates_taken = 0;            // handed to the agent in this ICE session
  uint64_t ice_session = 0;  // counts ICE sessions; a lookup's result is for the one it began in
  bool remote_end_early = false;  // the end of the peer's candidates came before its description
  GSource* connect_timer = nullptr;
  std::shared_ptr<Dtls> dtls;
  std::shared_ptr<SctpTransport> sctp;
  bool sctp_started = false;
  std::optional<SelectedPair> pair;
  int joined_fd = -1;  // the socket that receives joined packets (loop thread)

  void SetStateLocked(PeerState s) {
    if (state == s || state == PeerState::kClosed) return;
    state = s;
    if (cb.on_state) {
      auto fn = cb.on_state;
      serial->Post([fn, s] { fn(s); });
    }
  }
  void SetState(PeerState s) {
    std::lock_guard lock(mu);
    SetStateLocked(s);
  }

  // --- loop thread ---
  void SetupAgent();
  void OnCandidate(NiceCandidate* c);
  void OnGatheringDone();
  void OnComponentState(guint state);
  void OnSelectedPair(NiceCandidate* local, NiceCandidate* remote);
  void UpdateRoute();
  void JoinReceives(int fd);
  void OnPacket(const uint8_t* data, size_t len);
  void StartDtlsIfReady();
  void ReadCredentials();
  base::Status AddCandidateOnLoop(const std::string& line);
  void ResolveCandidateOnLoop(const std::string& line, const std::string& name, uint64_t session);
  void OnMdnsResult(const std::string& line, const std::string& name, uint64_t session,
                    const std::vector<std::string>& addresses);
  void PeerGatheringDoneOnLoop();
  // The mDNS name to look up for a candidate that TakeRemoteCandidate refused, or "".
  std::string MdnsNameLocked(const std::string& line) const {
    if (!config.resolve_mdns || config.loopback_only) return "";
    return MdnsCandidateName(line, remote_candidates_taken);
  }
  void Teardown();
  void ArmConnectTimer();

  std::string BuildLocalLocked() const {
    LocalSession s;
    s.session_id = session_id;
    s.session_version = session_version;
    s.ice_ufrag = local_ufrag;
    s.ice_pwd = local_pwd;
    s.fingerprint = LocalFingerprint();
    s.setup = local_setup;
    s.mid = mid;
    s.legacy_sctp = legacy_sctp;
    s.sctp_port = 5000;
    s.max_message_size = kLocalMaxMessageSize;
    s.candidates = local_candidates;
    s.end_of_candidates = gathering_done;
    return BuildDescription(s);
  }
};

namespace {

using Impl = PeerConnection::Impl;

void CandidateSignal(NiceAgent*, NiceCandidate* c, gpointer data) {
  static_cast<Impl*>(data)->OnCandidate(c);
}
void GatheringDoneSignal(NiceAgent*, guint, gpointer data) {
  static_cast<Impl*>(data)->OnGatheringDone();
}
void StateSignal(NiceAgent*, guint, guint, guint state, gpointer data) {
  static_cast<Impl*>(data)->OnComponentState(state);
}
void PairSignal(NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r, gpointer data) {
  static_cast<Impl*>(data)->OnSelectedPair(l, r);
}
void RecvCallback(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  static_cast<Impl*>(data)->OnPacket(reinterpret_cast<const uint8_t*>(buf), len);
}

}  // namespace

void Impl::SetupAgent() {
  GMainContext* ctx = EventLoop::Get().context();
  agent = nice_agent_new_full(
      ctx, NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) {
    g_object_set(agent, "upnp", FALSE, nullptr);
  }
  g_object_set(agent, "ice-tcp", FALSE, "force-relay", config.relay_only ? TRUE : FALSE, nullptr);
  if (config.loopback_only) {
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, "127.0.0.1");
    nice_agent_add_local_address(agent, &addr);
  }
  stream = nice_agent_add_stream(agent, 1);
  NiceAgent* a = agent;
  guint st = stream;
  outbox = std::make_shared<Outbox>([a, st](const uint8_t* p, size_t n) {
    nice_agent_send(a, st, 1, static_cast<guint>(n), reinterpret_cast<const gchar*>(p));
  });
  for (const auto& server : config.ice_servers) {
    auto url = ParseIceUrl(server.url);
    if (!url) continue;
    auto ip = ResolveHost(url->host);
    if (!ip) continue;
    if (url->scheme == "stun") {
      g_object_set(agent, "stun-server", ip->c_str(), "stun-server-port", url->port, nullptr);
    } else if (url->scheme == "turn") {
      nice_agent_set_relay_info(agent, stream, 1, ip->c_str(), static_cast<guint>(url->port),
                                server.username.c_str(), server.credential.c_str(),
                                url->transport == "tcp" ? NICE_RELAY_TYPE_TURN_TCP
                                                        : NICE_RELAY_TYPE_TURN_UDP);
    }
    // TURN and STUN over TLS are not offered by the ICE library; such URLs are skipped.
  }
  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(CandidateSignal), this);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(GatheringDoneSignal), this);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(StateSignal), this);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(PairSignal), this);
  nice_agent_attach_recv(agent, stream, 1, ctx, RecvCallback, this);
  ReadCredentials();
}

void Impl::ReadCredentials() {
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);
  std::lock_guard lock(mu);
  local_ufrag = ufrag ? ufrag : "";
  local_pwd = pwd ? pwd : "";
  g_free(ufrag);
  g_free(pwd);
}

void Impl::OnCandidate(NiceCandidate* c) {
  gchar* text = nice_agent_generate_local_candidate_sdp(agent, c);
  if (!text) return;
  std::string line = text;
  g_free(text);
  if (line.rfind("a=", 0) == 0) line.erase(0, 2);
  IceCandidate cand;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    local_candidates.push_back(line);
    cand = IceCandidate{line, mid, 0, local_ufrag};
  }
  if (cb.on_candidate) {
    auto fn = cb.on_candidate;
    serial->Post([fn, cand] { fn(cand); });
  }
}

void Impl::OnGatheringDone() {
  {
    std::lock_guard lock(mu);
    if (closed || gathering_done) return;
    gathering_done = true;
    // Nothing to offer the peer (a relay that refused us, no usable interface):
    // no check can ever succeed.
    if (local_candidates.empty()) SetStateLocked(PeerState::kFailed);
  }
  if (cb.on_gathering_done) serial->Post(cb.on_gathering_done);
}

void Impl::OnComponentState(guint s) {
  UpdateRoute();
  switch (s) {
    case NICE_COMPONENT_STATE_GATHERING:
    case NICE_COMPONENT_STATE_CONNECTING: {
      std::lock_guard lock(mu);
      if (state == PeerState::kNew) SetStateLocked(PeerState::kConnecting);
      break;
    }
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY: {
      bool dtls_up = false;
      {
        std::lock_guard lock(mu);
        ice_connected = true;
        dtls_up = dtls && dtls->Connected();
        if (dtls_up) SetStateLocked(PeerState::kConnected);
      }
      if (!dtls_up) StartDtlsIfReady();
      break;
    }
    case NICE_COMPONENT_STATE_DISCONNECTED: {
      std::lock_guard lock(mu);
      if (state == PeerState::kConnected) SetStateLocked(PeerState::kDisconnected);
      break;
    }
    case NICE_COMPONENT_STATE_FAILED: {
      std::lock_guard lock(mu);
      ice_connected = false;
      SetStateLocked(PeerState::kFailed);
      break;
    }
    default: break;
  }
}

void Impl::OnSelectedPair(NiceCandidate* l, NiceCandidate* r) {
  // Bursts of data arrive faster than one loop iteration per packet can take them:
  // a larger socket buffer keeps them from being dropped (each drop halves the
  // SCTP sending window).
  if (GSocket* sock = nice_agent_get_selected_socket(agent, stream, 1)) {
    int fd = g_socket_get_fd(sock);
    int bytes = kSocketBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    g_object_unref(sock);
  }
  SelectedPair p{TypeName(l->type), TypeName(r->type), AddressText(l->addr), AddressText(r->addr)};
  {
    std::lock_guard lock(mu);
    pair = p;
  }
  UpdateRoute();
}

void Impl::UpdateRoute() {
  // Datagrams skip the agent while the selected pair is a plain UDP one that is
  // usable: relayed pairs need the agent's framing, and a pair that lost the
  // peer's consent must not be sent on.
  NiceComponentState s = nice_agent_get_component_state(agent, stream, 1);
  NiceCandidate* l = nullptr;
  NiceCandidate* r = nullptr;
  GSocket* sock = nullptr;
  if ((s == NICE_COMPONENT_STATE_CONNECTED || s == NICE_COMPONENT_STATE_READY) &&
      nice_agent_get_selected_pair(agent, stream, 1, &l, &r) &&
      l->type != NICE_CANDIDATE_TYPE_RELAYED && l->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
    sock = nice_agent_get_selected_socket(agent, stream, 1);
  }
  if (!sock) {
    outbox->ClearRoute();
    JoinReceives(-1);
    return;
  }
  sockaddr_storage addr = {};
  nice_address_copy_to_sockaddr(&r->addr, reinterpret_cast<sockaddr*>(&addr));
  socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // The agent keeps the socket open until the stream is removed, which clears the
  // route first (Teardown).
  outbox->SetRoute(g_socket_get_fd(sock), addr, len);
  JoinReceives(g_socket_get_fd(sock));
  g_object_unref(sock);
}

void Impl::JoinReceives(int fd) {
  // The kernel hands over the packets that arrive together (those a peer sent in
  // one segmented send) in one read, and Dtls::Receive takes them apart: one read
  // and one pass through the kernel's UDP receive path instead of one per packet.
  // Only on a direct pair, where the peer's packets are all DTLS: a relay's
  // messages joined this way would be read as one.
  if (fd == joined_fd) return;
  int off = 0, on = 1;
  if (joined_fd >= 0) setsockopt(joined_fd, IPPROTO_UDP, UDP_GRO, &off, sizeof off);
  joined_fd = fd;
  if (fd >= 0) setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
}

void Impl::StartDtlsIfReady() {
  std::shared_ptr<Dtls> d;
  {
    std::lock_guard lock(mu);
    if (!ice_connected || !dtls || closed) return;
    d = dtls;
  }
  d->Start();
  if (!dtls_timer) {
    // Retransmits lost handshake flights until the handshake ends.
    dtls_timer = g_timeout_source_new(50);
    g_source_set_callback(
        dtls_timer,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          std::shared_ptr<Dtls> dt;
          {
            std::lock_guard lock(self->mu);
            dt = self->dtls;
          }
          if (!dt || dt->Connected() || dt->Failed()) {
            self->dtls_timer = nullptr;
            return G_SOURCE_REMOVE;
          }
          dt->HandleTimer();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(dtls_timer, EventLoop::Get().context());
    g_source_unref(dtls_timer);
  }
}

void Impl::OnPacket(const uint8_t* data, size_t len) {
  std::shared_ptr<Dtls> d;
  std::shared_ptr<SctpTransport> s;
  {
    std::lock_guard lock(mu);
    if (closed || !dtls) return;  // too early: the peer retransmits
    d = dtls;
    s = sctp;
  }
  // Only DTLS records (first byte 20 to 63) belong to us; ICE handles STUN itself.
  if (len == 0 || data[0] < 20 || data[0] > 63) return;
  bool was_connected = d->Connected();
  base::Status st;
  s->InputRun([&](const SctpTransport::PacketFn& input) { st = d->Receive(data, len, input); });
  if (!st) {
    std::lock_guard lock(mu);
    SetStateLocked(st.error().Is(base::ErrorKind::kClosed) ? PeerState::kClosed : PeerState::kFailed);
    return;
  }
  if (!was_connected && d->Connected()) {
    bool start = false;
    {
      std::lock_guard lock(mu);
      start = !sctp_started;
      sctp_started = true;
      SetStateLocked(PeerState::kConnected);
    }
    if (start) {
      if (auto r = s->Start(); !r) SetState(PeerState::kFailed);
    }
  }
}

base::Status Impl::AddCandidateOnLoop(const std::string& line) {
  std::string text = "a=" + line;
  NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent, stream, text.c_str());
  if (!c) return base::Fail("rtc: candidate not usable: " + line, base::ErrorKind::kInvalid);
  GSList list = {c, nullptr};
  nice_agent_set_remote_candidates(agent, stream, 1, &list);
  nice_candidate_free(c);
  return base::Ok();
}

void Impl::ResolveCandidateOnLoop(const std::string& line, const std::string& name,
                                  uint64_t session) {
  if (!agent) return;
  if (lookups.size() >= kMaxMdnsLookups) {
    config.log.Debug("rtc: mdns candidate dropped", {{"name", name}, {"reason", "too many lookups"}});
    return;
  }
  uint64_t id = next_lookup++;
  lookups[id] = MdnsLookup::Start(name, kMdnsLookupTimeout,
                                  [this, id, line, name, session](std::vector<std::string> addresses) {
                                    // Ends the lookup that is calling: it touches nothing after this.
                                    lookups.erase(id);
                                    OnMdnsResult(line, name, session, addresses);
                                  });
}

void Impl::OnMdnsResult(const std::string& line, const std::string& name, uint64_t session,
                        const std::vector<std::string>& addresses) {
  bool current;
  {
    std::lock_guard lock(mu);
    current = !closed && session == ice_session;
  }
  std::string reason = addresses.empty() ? "no answer" : "no usable address";
  if (!current) reason = "stale";
  for (const auto& address : addresses) {
    if (!current || !agent) break;
    std::string resolved = WithAddress(line, address);
    // Counted when the lookup began; the address filter still applies.
    if (!TakeRemoteCandidate(resolved, 0)) continue;
    if (AddCandidateOnLoop(resolved)) {
      config.log.Debug("rtc: mdns candidate resolved", {{"name", name}, {"address", address}});
      reason.clear();
      break;
    }
  }
  if (!reason.empty()) config.log.Debug("rtc: mdns candidate dropped", {{"name", name}, {"reason", reason}});
  if (peer_done_deferred && lookups.empty()) PeerGatheringDoneOnLoop();
}

// Tells the agent that the peer has no more candidates, once no lookup is running:
// with no remote candidate yet it would otherwise give up before the answer.
void Impl::PeerGatheringDoneOnLoop() {
  if (!agent) return;
  peer_done_deferred = !lookups.empty();
  if (!peer_done_deferred) nice_agent_peer_candidate_gathering_done(agent, stream);
}

// A connection that has not come up this long after the remote description has
// failed, whatever the ICE checks still hope for.
constexpr guint kConnectTimeoutSeconds = 30;

void Impl::ArmConnectTimer() {
  if (connect_timer) return;
  connect_timer = g_timeout_source_new_seconds(kConnectTimeoutSeconds);
  g_source_set_callback(
      connect_timer,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->connect_timer = nullptr;
        std::lock_guard lock(self->mu);
        if (self->state == PeerState::kNew || self->state == PeerState::kConnecting) {
          self->SetStateLocked(PeerState::kFailed);
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(connect_timer, EventLoop::Get().context());
  g_source_unref(connect_timer);
}

void Impl::Teardown() {
  lookups.clear();
  if (connect_timer) {
    g_source_destroy(connect_timer);
    connect_timer = nullptr;
  }
  if (dtls_timer) {
    g_source_destroy(dtls_timer);
    dtls_timer = nullptr;
  }
  if (outbox) outbox->Close();
  if (agent) {
    nice_agent_attach_recv(agent, stream, 1, EventLoop::Get().context(), nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent, this);
    nice_agent_remove_stream(agent, stream);
    // Releases relay allocations on the TURN server instead of leaving them to
    // expire; the pending close keeps its own reference to the agent.
    nice_agent_close_async(agent, nullptr, nullptr);
    g_object_unref(agent);
    agent = nullptr;
  }
}

// ---------------------------------------------------------------------------

PeerConnection::PeerConnection() : impl_(std::make_shared<Impl>()) {}

PeerConnection::~PeerConnection() { Close(); }

base::Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(const Configuration& config,
                                                                     Callbacks callbacks) {
  for (const auto& s : config.ice_servers) {
    if (auto u = ParseIceUrl(s.url); !u) return base::Fail(u.error());
  }
  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  auto impl = pc->impl_;
  impl->config = config;
  impl->cb = std::move(callbacks);
  std::weak_ptr<Impl> weak = impl;
  SctpTransport::Callbacks scb;
  scb.output = [weak](const uint8_t* data, size_t len) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<Dtls> d;
    {
      std::lock_guard lock(self->mu);
      d = self->dtls;
    }
    if (d) (void)d->Send(data, len);
  };
  scb.on_down = [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu);
      if (self->state == PeerState::kConnected || self->state == PeerState::kDisconnected) {
        self->SetStateLocked(PeerState::kClosed);
      }
    }
  };
  scb.on_data_channel = impl->cb.on_data_channel;
  impl->sctp = SctpTransport::Create(impl->serial, std::move(scb));
  EventLoop::Get().Run([&] { impl->SetupAgent(); });
  return pc;
}

base::Result<Description> PeerConnection::CreateOffer() {
  auto& m = *impl_;
  bool restart, start_gathering;
  {
    std::lock_guard lock(m.mu);
    if (m.closed) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
    if (m.have_remote && !m.offerer && m.have_local == false) {
      return base::Fail("rtc: an offer has been received; answer it first");
    }
    m.offerer = true;
    restart = m.restart_pending;
    m.restart_pending = false;
    start_gathering = !m.gathering_started;
    m.gathering_started = true;
    if (m.have_local) m.session_version++;
    m.have_local = true;
    m.local_type = "offer";  // before gathering starts: its end may be reported at once
    m.local_setup = "actpass";
  }
  std::vector<IceCandidate> reannounce;
  EventLoop::Get().Run([&] {
    if (!m.agent) return;
    g_object_set(m.agent, "controlling-mode", TRUE, nullptr);
    if (restart) {
      nice_agent_restart_stream(m.agent, m.stream);
      m.ReadCredentials();
      std::lock_guard lock(m.mu);
      for (const auto& c : m.local_candidates) reannounce.push_back({c, m.mid, 0, m.local_ufrag});
    }
    if (start_gathering) nice_agent_gather_candidates(m.agent, m.stream);
  });
  std::lock_guard lock(m.mu);
  // The restarted credentials make the known candidates new again: announce them.
  for (const auto& c : reannounce) {
    if (m.cb.on_candidate) {
      auto fn = m.cb.on_candidate;
      m.serial->Post([fn, c] { fn(c); });
    }
  }
  if (!reannounce.empty() && m.gathering_done && m.cb.on_gathering_done) {
    m.serial->Post(m.cb.on_gathering_done);
  }
  return Description{"offer", m.BuildLocalLocked()};
}

base::Result<Description> PeerConnection::CreateAnswer() {
  auto& m = *impl_;
  bool start_gathering;
  {
    std::lock_guard lock(m.mu);
    if (m.closed) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
    if (!m.have_remote || m.offerer) return base::Fail("rtc: no remote offer to answer");
    start_gathering = !m.gathering_started;
    m.gathering_started = true;
    if (m.have_local) m.session_version++;
    m.have_local = true;
    m.local_type = "answer";
  }
  if (start_gathering) {
    EventLoop::Get().Run([&] {
      if (m.agent) nice_agent_gather_candidates(m.agent, m.stream);
    });
  }
  std::lock_guard lock(m.mu);
  return Description{"answer", m.BuildLocalLocked()};
}

base::Status PeerConnection::SetRemoteDescription(const Description& d) {
  auto& m = *impl_;
  if (d.type != "offer" && d.type != "answer") {
    return base::Fail("rtc: description type must be offer or answer", base::ErrorKind::kInvalid);
  }
  auto parsed = ParseDescription(d.sdp);
  if (!parsed) return base::Fail(parsed.error());
  RemoteSession r = std::move(*parsed);
  bool ice_restart = false;
  bool answerer_restart = false;
  bool remote_done = false;
  std::vector<std::pair<std::string, std::string>> pending;  // line, mDNS name to look up
  uint64_t session = 0;
  {
    std::lock_guard lock(m.mu);
    if (m.closed) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
    if (d.type == "answer" && !m.offerer) return base::Fail("rtc: an answer without an offer");
    if (d.type == "offer" && m.offerer) {
      // Both sides offered at once; the caller decides who yields.
      return base::Fail("rtc: an offer while our own offer is pending");
    }
    if (m.remote && m.remote->fingerprint != r.fingerprint) {
      return base::Fail("rtc: the peer's certificate changed");
    }
    ice_restart = m.remote && m.remote->ice_ufrag != r.ice_ufrag;
    answerer_restart = ice_restart && d.type == "offer";
    if (!m.dtls) {
      bool client;
      if (d.type == "offer") {
        client = r.setup != "active";  // we answer "active" unless the peer takes it
        m.local_setup = client ? "active" : "passive";
        m.mid = r.mid.empty() ? "0" : r.mid;
        m.legacy_sctp = r.legacy_sctp;
      } else {
        client = r.setup == "passive";
      }
      std::shared_ptr<Outbox> outbox = m.outbox;
      m.dtls = std::make_shared<Dtls>(client, r.fingerprint,
                                      [outbox](const uint8_t* p, size_t n) { outbox->Send(p, n); });
      m.sctp->SetRemote(r.sctp_port, r.max_message_size);
    }
    if (ice_restart) m.local_candidates.clear();
    // A new ICE session: the agent has dropped the old session's remote candidates.
    if (ice_restart) m.remote_candidates_taken = 0;
    if (ice_restart) m.ice_session++;
    session = m.ice_session;
    m.remote = r;
    m.have_remote = true;
    if (d.type == "answer") m.offerer = false;  // the exchange is complete; either may offer next
    if (d.type == "offer") m.have_local = false;
    std::vector<IceCandidate> offered;
    for (const auto& c : r.candidates) offered.push_back({c, m.mid, 0, r.ice_ufrag});
    for (auto& c : m.pending_candidates) offered.push_back(std::move(c));
    m.pending_candidates.clear();
    for (auto& c : offered) {
      if (!c.username_fragment.empty() && c.username_fragment != r.ice_ufrag) continue;  // stale
      std::string name;
      if (!TakeRemoteCandidate(c.candidate, m.remote_candidates_taken)) {
        name = m.MdnsNameLocked(c.candidate);
        if (name.empty()) continue;
      }
      m.remote_candidates_taken++;
      pending.emplace_back(std::move(c.candidate), std::move(name));
    }
    remote_done = r.end_of_candidates || m.remote_end_early;
    m.remote_end_early = false;
    if (m.state == PeerState::kNew) m.SetStateLocked(PeerState::kConnecting);
  }
  std::vector<std::string> reannounce;
  EventLoop::Get().Run([&] {
    if (!m.agent) return;
    if (d.type == "offer") g_object_set(m.agent, "controlling-mode", FALSE, nullptr);
    if (answerer_restart) {
      nice_agent_restart_stream(m.agent, m.stream);
      m.ReadCredentials();
    }
    nice_agent_set_remote_credentials(m.agent, m.stream, r.ice_ufrag.c_str(), r.ice_pwd.c_str());
    if (ice_restart) m.peer_done_deferred = false;  // it was the old session's end
    for (const auto& [line, name] : pending) {
      if (name.empty()) {
        (void)m.AddCandidateOnLoop(line);
      } else {
        m.ResolveCandidateOnLoop(line, name, session);
      }
    }
    if (remote_done) m.PeerGatheringDoneOnLoop();
    m.ArmConnectTimer();
    if (answerer_restart) {
      // Re-announce the local candidates under the new credentials.
      GSList* locals = nice_agent_get_local_candidates(m.agent, m.stream, 1);
      for (GSList* i = locals; i; i = i->next) {
        gchar* text = nice_agent_generate_local_candidate_sdp(m.agent, static_cast<NiceCandidate*>(i->data));
        if (text) {
          std::string line = text;
          if (line.rfind("a=", 0) == 0) line.erase(0, 2);
          reannounce.push_back(line);
          g_free(text);
        }
      }
      g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    }
  });
  if (answerer_restart) {
    std::lock_guard lock(m.mu);
    for (const auto& line : reannounce) {
      m.local_candidates.push_back(line);
      if (m.cb.on_candidate) {
        IceCandidate c{line, m.mid, 0, m.local_ufrag};
        auto fn = m.cb.on_candidate;
        m.serial->Post([fn, c] { fn(c); });
      }
    }
    if (m.gathering_done && m.cb.on_gathering_done) m.serial->Post(m.cb.on_gathering_done);
  }
  EventLoop::Get().Run([&] { m.StartDtlsIfReady(); });
  return base::Ok();
}

base::Status PeerConnection::AddRemoteCandidate(const IceCandidate& c) {
  auto& m = *impl_;
  if (c.candidate.empty()) {  // an empty candidate marks the end of the peer's candidates
    bool known;
    {
      std::lock_guard lock(m.mu);
      if (m.closed) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
      known = m.remote.has_value();
      if (!known) m.remote_end_early = true;
    }
    if (known) EventLoop::Get().Run([&] { m.PeerGatheringDoneOnLoop(); });
    return base::Ok();
  }
  auto line = CandidateLine(c.candidate);
  if (!line) return base::Fail(line.error());
  std::string mdns_name;
  uint64_t session = 0;
  {
    std::lock_guard lock(m.mu);
    if (m.closed) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
    if (!m.remote) {
      if (m.pending_candidates.size() >= kMaxRemoteCandidates) {
        return base::Fail("rtc: too many early candidates", base::ErrorKind::kInvalid);
      }
      m.pending_candidates.push_back({*line, c.sdp_mid, c.sdp_mline_index, c.username_fragment});
      return base::Ok();
    }
    if (!c.username_fragment.empty() && c.username_fragment != m.remote->ice_ufrag) {
      return base::Ok();  // stale: from an ICE session before the current one
    }
    bool literal = TakeRemoteCandidate(*line, m.remote_candidates_taken);
    if (!literal) mdns_name = m.MdnsNameLocked(*line);
    if (!literal && mdns_name.empty()) {
      return base::Fail(m.remote_candidates_taken >= kMaxRemoteCandidates
                            ? "rtc: too many remote candidates"
                            : "rtc: candidate not usable: " + *line,
                        base::ErrorKind::kInvalid);
    }
    m.remote_candidates_taken++;
    session = m.ice_session;
  }
  base::Status st;
  EventLoop::Get().Run([&] {
    if (!m.agent) return;
    if (mdns_name.empty()) {
      st = m.AddCandidateOnLoop(*line);
    } else {
      m.ResolveCandidateOnLoop(*line, mdns_name, session);
    }
  });
  return st;
}

void PeerConnection::RestartIce() {
  std::lock_guard lock(impl_->mu);
  impl_->restart_pending = true;
}

std::shared_ptr<DataChannel> PeerConnection::CreateDataChannel(uint16_t id, const std::string& label) {
  return impl_->sctp->Channel(id, label);
}

std::optional<Description> PeerConnection::LocalDescription() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->local_type.empty()) return std::nullopt;
  return Description{impl_->local_type, impl_->BuildLocalLocked()};
}

bool PeerConnection::GatheringDone() const {
  std::lock_guard lock(impl_->mu);
  return impl_->gathering_done;
}

PeerState PeerConnection::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

std::optional<SelectedPair> PeerConnection::GetSelectedPair() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pair;
}

uint64_t PeerConnection::RemoteMaxMessageSize() const { return impl_->sctp->RemoteMaxMessageSize(); }

void PeerConnection::Close() {
  auto m = impl_;
  std::shared_ptr<Dtls> dtls;
  {
    std::lock_guard lock(m->mu);
    if (m->closed) return;
    m->closed = true;
    m->state = PeerState::kClosed;
    dtls = m->dtls;
  }
  m->sctp->Close();
  if (dtls) dtls->Close();
  m->outbox->Close();  // after this no packet is sent through the agent or its sockets
  EventLoop::Get().Run([m] { m->Teardown(); });
  m->serial->Stop();
}

}  // namespace veltrane::rtc
