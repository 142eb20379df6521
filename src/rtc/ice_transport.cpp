#include "rtc/ice_transport.h"

#include <gio/gio.h>
#include <glib-object.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <chrono>

#include "rtc/event_loop.h"
#include "rtc/ice_url.h"
#include "rtc/mdns_lookup.h"
#include "rtc/outbox.h"
#include "rtc/remote_candidates.h"
#include "rtc/sdp.h"

namespace veltrane::rtc {

std::string_view IceStateName(IceState s) {
  switch (s) {
    case IceState::kConnecting:
      return "connecting";
    case IceState::kConnected:
      return "connected";
    case IceState::kDisconnected:
      return "disconnected";
    case IceState::kFailed:
      return "failed";
  }
  return "connecting";
}

namespace {

constexpr int kSocketBufferBytes = 4 << 20;

// A browser's responder answers within milliseconds on the same link; a name that
// is still unanswered after this is on no network we share.
constexpr std::chrono::milliseconds kMdnsLookupTimeout{3000};
// Browsers announce one mDNS name per interface; more lookups at once than this
// from one peer are dropped rather than queued.
constexpr size_t kMaxMdnsLookups = 8;

// A connection that has not come up this long after the peer's parameters came
// has failed, whatever the ICE checks still hope for.
constexpr guint kConnectTimeoutSeconds = 30;

std::string TypeName(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "";
}

std::string AddressText(const NiceAddress& a) {
  char buf[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&a, buf);
  return std::string(buf) + ":" + std::to_string(nice_address_get_port(&a));
}

// The agent's SDP line for a local candidate, without "a=".
std::optional<std::string> CandidateText(NiceAgent* agent, NiceCandidate* c) {
  gchar* text = nice_agent_generate_local_candidate_sdp(agent, c);
  if (!text) return std::nullopt;
  std::string line = text;
  g_free(text);
  if (line.rfind("a=", 0) == 0) line.erase(0, 2);
  return line;
}

}  // namespace

// Trampolines from the agent's signals, which carry this object as their data.
struct IceSignals {
  static void Candidate(NiceAgent*, NiceCandidate* c, gpointer data) {
    static_cast<IceTransport*>(data)->onCandidate(c);
  }
  static void GatheringDone(NiceAgent*, guint, gpointer data) {
    static_cast<IceTransport*>(data)->onGatheringDone();
  }
  static void State(NiceAgent*, guint, guint, guint state, gpointer data) {
    static_cast<IceTransport*>(data)->onComponentState(state);
  }
  static void Pair(NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r, gpointer data) {
    static_cast<IceTransport*>(data)->onSelectedPair(l, r);
  }
  static void Receive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    static_cast<IceTransport*>(data)->onPacket(reinterpret_cast<const uint8_t*>(buf), len);
  }
};

IceTransport::IceTransport(const Configuration& config, Callbacks callbacks)
    : config_(config), cb_(std::move(callbacks)) {}

IceTransport::~IceTransport() {
  Close();
}

std::shared_ptr<IceTransport> IceTransport::Create(const Configuration& config,
                                                   Callbacks callbacks) {
  std::shared_ptr<IceTransport> t(new IceTransport(config, std::move(callbacks)));
  EventLoop::Get().Run([&] { t->setupAgent(); });
  return t;
}

void IceTransport::setupAgent() {
  GMainContext* ctx = EventLoop::Get().Context();
  // The selected pair is kept alive by checks that the peer answers (every 4 to 6
  // s), and is given up when none was answered for 50 s. The agent's consent mode
  // gives up after 10 s instead, on checks it never sends again: two lost
  // in a row (one time in a hundred on a link that loses 5 %) ended a working
  // connection, as did any outage of more than 10 s.
  agent_ = nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  g_object_set(agent_, "keepalive-conncheck", TRUE, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "upnp")) {
    g_object_set(agent_, "upnp", FALSE, nullptr);
  }
  g_object_set(agent_, "ice-tcp", FALSE, "force-relay", config_.RelayOnly ? TRUE : FALSE, nullptr);
  if (config_.LoopbackOnly) {
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, "127.0.0.1");
    nice_agent_add_local_address(agent_, &addr);
  }
  stream_ = nice_agent_add_stream(agent_, 1);
  NiceAgent* a = agent_;
  guint st = stream_;
  outbox_ = std::make_shared<Outbox>([a, st](const uint8_t* p, size_t n) {
    nice_agent_send(a, st, 1, static_cast<guint>(n), reinterpret_cast<const gchar*>(p));
  });
  for (const auto& server : config_.IceServers) {
    auto url = ParseIceUrl(server.Url);
    if (!url) continue;
    auto ip = ResolveHost(url->Host);
    if (!ip) continue;
    if (url->Scheme == "stun") {
      g_object_set(agent_, "stun-server", ip->c_str(), "stun-server-port", url->Port, nullptr);
    } else if (url->Scheme == "turn") {
      nice_agent_set_relay_info(
          agent_, stream_, 1, ip->c_str(), static_cast<guint>(url->Port), server.Username.c_str(),
          server.Credential.c_str(),
          url->Transport == "tcp" ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP);
    }
    // TURN and STUN over TLS are not offered by the ICE library; such URLs are skipped.
  }
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(IceSignals::Candidate), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(IceSignals::GatheringDone), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(IceSignals::State), this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(IceSignals::Pair), this);
  nice_agent_attach_recv(agent_, stream_, 1, ctx, IceSignals::Receive, this);
  readCredentials();
}

void IceTransport::readCredentials() {
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  std::lock_guard lock(mu_);
  localUfrag_ = ufrag ? ufrag : "";
  localPwd_ = pwd ? pwd : "";
  g_free(ufrag);
  g_free(pwd);
}

// --- gathering and the local side ---

void IceTransport::onCandidate(NiceCandidate* c) {
  std::optional<std::string> line = CandidateText(agent_, c);
  if (!line) return;
  LocalCandidate cand;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    localCandidates_.push_back(*line);
    cand = LocalCandidate{*line, localUfrag_};
  }
  if (cb_.OnCandidate) cb_.OnCandidate(cand);
}

void IceTransport::onGatheringDone() {
  bool any;
  {
    std::lock_guard lock(mu_);
    if (closed_ || gatheringDone_) return;
    gatheringDone_ = true;
    any = !localCandidates_.empty();
  }
  if (cb_.OnGatheringDone) cb_.OnGatheringDone(any);
}

std::vector<std::string> IceTransport::agentLocalCandidates() {
  std::vector<std::string> lines;
  GSList* locals = nice_agent_get_local_candidates(agent_, stream_, 1);
  for (GSList* i = locals; i; i = i->next) {
    auto line = CandidateText(agent_, static_cast<NiceCandidate*>(i->data));
    if (line) lines.push_back(std::move(*line));
  }
  g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return lines;
}

std::optional<std::vector<LocalCandidate>> IceTransport::PrepareOffer() {
  bool restart, startGathering;
  {
    std::lock_guard lock(mu_);
    restart = restartPending_;
    restartPending_ = false;
    startGathering = !gatheringStarted_;
    gatheringStarted_ = true;
  }
  std::optional<std::vector<LocalCandidate>> again;
  EventLoop::Get().Run([&] {
    if (!agent_) return;
    g_object_set(agent_, "controlling-mode", TRUE, nullptr);
    if (restart) {
      nice_agent_restart_stream(agent_, stream_);
      readCredentials();
      // The new credentials make the known candidates new again.
      std::lock_guard lock(mu_);
      again.emplace();
      for (const auto& c : localCandidates_) again->push_back({c, localUfrag_});
    }
    if (startGathering) nice_agent_gather_candidates(agent_, stream_);
  });
  return again;
}

void IceTransport::PrepareAnswer() {
  bool startGathering;
  {
    std::lock_guard lock(mu_);
    startGathering = !gatheringStarted_;
    gatheringStarted_ = true;
  }
  if (!startGathering) return;
  EventLoop::Get().Run([&] {
    if (agent_) nice_agent_gather_candidates(agent_, stream_);
  });
}

void IceTransport::RequestRestart() {
  std::lock_guard lock(mu_);
  restartPending_ = true;
}

LocalIceParameters IceTransport::LocalParameters() const {
  std::lock_guard lock(mu_);
  return LocalIceParameters{localUfrag_, localPwd_, localCandidates_, gatheringDone_};
}

bool IceTransport::GatheringDone() const {
  std::lock_guard lock(mu_);
  return gatheringDone_;
}

// --- the peer's side ---

std::string IceTransport::mdnsNameLocked(const std::string& line) const {
  if (!config_.ResolveMdns || config_.LoopbackOnly) return "";
  return MdnsCandidateName(line, remoteCandidatesTaken_);
}

std::optional<std::vector<LocalCandidate>> IceTransport::SetRemote(const RemoteSession& r,
                                                                   bool offer) {
  bool iceRestart, answererRestart, remoteDone;
  std::vector<std::pair<std::string, std::string>> pending;  // line, mDNS name to look up
  uint64_t session;
  {
    std::lock_guard lock(mu_);
    iceRestart = remoteUfrag_ && *remoteUfrag_ != r.IceUfrag;
    answererRestart = iceRestart && offer;
    if (iceRestart) {
      localCandidates_.clear();
      // A new ICE session: the agent has dropped the old session's remote candidates.
      remoteCandidatesTaken_ = 0;
      iceSession_++;
    }
    session = iceSession_;
    remoteUfrag_ = r.IceUfrag;
    std::vector<std::pair<std::string, std::string>> offered;  // line, ufrag
    for (const auto& c : r.Candidates) offered.emplace_back(c, r.IceUfrag);
    for (auto& c : earlyCandidates_) offered.push_back(std::move(c));
    earlyCandidates_.clear();
    for (auto& [line, ufrag] : offered) {
      if (!ufrag.empty() && ufrag != r.IceUfrag) continue;  // stale
      std::string name;
      if (!TakeRemoteCandidate(line, remoteCandidatesTaken_)) {
        name = mdnsNameLocked(line);
        if (name.empty()) continue;
      }
      remoteCandidatesTaken_++;
      pending.emplace_back(std::move(line), std::move(name));
    }
    remoteDone = r.EndOfCandidates || remoteEndEarly_;
    remoteEndEarly_ = false;
  }
  std::vector<std::string> reannounce;
  EventLoop::Get().Run([&] {
    if (!agent_) return;
    if (offer) g_object_set(agent_, "controlling-mode", FALSE, nullptr);
    if (answererRestart) {
      nice_agent_restart_stream(agent_, stream_);
      readCredentials();
    }
    nice_agent_set_remote_credentials(agent_, stream_, r.IceUfrag.c_str(), r.IcePwd.c_str());
    if (iceRestart) peerDoneDeferred_ = false;  // it was the old session's end
    for (const auto& [line, name] : pending) {
      if (name.empty()) {
        (void)addCandidateOnLoop(line);
      } else {
        resolveCandidateOnLoop(line, name, session);
      }
    }
    if (remoteDone) peerGatheringDoneOnLoop();
    armConnectTimer();
    // The local candidates, to be announced again under the new credentials.
    if (answererRestart) reannounce = agentLocalCandidates();
  });
  if (!answererRestart) return std::nullopt;
  std::vector<LocalCandidate> again;
  std::lock_guard lock(mu_);
  for (const auto& line : reannounce) {
    localCandidates_.push_back(line);
    again.push_back({line, localUfrag_});
  }
  return again;
}

base::Status IceTransport::AddRemoteCandidate(const std::string& candidate,
                                              const std::string& ufrag) {
  if (candidate.empty()) {  // an empty candidate marks the end of the peer's candidates
    bool known;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
      known = remoteUfrag_.has_value();
      if (!known) remoteEndEarly_ = true;
    }
    if (known) EventLoop::Get().Run([&] { peerGatheringDoneOnLoop(); });
    return base::Ok();
  }
  auto line = CandidateLine(candidate);
  if (!line) return base::Fail(line.error());
  std::string mdnsName;
  uint64_t session = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
    if (!remoteUfrag_) {
      if (earlyCandidates_.size() >= kMaxRemoteCandidates) {
        return base::Fail("rtc: too many early candidates", base::ErrorKind::kInvalid);
      }
      earlyCandidates_.emplace_back(*line, ufrag);
      return base::Ok();
    }
    if (!ufrag.empty() && ufrag != *remoteUfrag_) {
      return base::Ok();  // stale: from an ICE session before the current one
    }
    bool literal = TakeRemoteCandidate(*line, remoteCandidatesTaken_);
    if (!literal) mdnsName = mdnsNameLocked(*line);
    if (!literal && mdnsName.empty()) {
      return base::Fail(remoteCandidatesTaken_ >= kMaxRemoteCandidates
                            ? "rtc: too many remote candidates"
                            : "rtc: candidate not usable: " + *line,
                        base::ErrorKind::kInvalid);
    }
    remoteCandidatesTaken_++;
    session = iceSession_;
  }
  base::Status st;
  EventLoop::Get().Run([&] {
    if (!agent_) return;
    if (mdnsName.empty()) {
      st = addCandidateOnLoop(*line);
    } else {
      resolveCandidateOnLoop(*line, mdnsName, session);
    }
  });
  return st;
}

base::Status IceTransport::addCandidateOnLoop(const std::string& line) {
  std::string text = "a=" + line;
  NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, text.c_str());
  if (!c) return base::Fail("rtc: candidate not usable: " + line, base::ErrorKind::kInvalid);
  GSList list = {c, nullptr};
  nice_agent_set_remote_candidates(agent_, stream_, 1, &list);
  nice_candidate_free(c);
  return base::Ok();
}

void IceTransport::resolveCandidateOnLoop(const std::string& line, const std::string& name,
                                          uint64_t session) {
  if (!agent_) return;
  if (lookups_.size() >= kMaxMdnsLookups) {
    config_.Log.Debug("rtc: mdns candidate dropped",
                      {{"name", name}, {"reason", "too many lookups"}});
    return;
  }
  uint64_t id = nextLookup_++;
  lookups_[id] =
      MdnsLookup::Start(name, kMdnsLookupTimeout,
                        [this, id, line, name, session](std::vector<std::string> addresses) {
                          // Ends the lookup that is calling: it touches nothing after this.
                          lookups_.erase(id);
                          onMdnsResult(line, name, session, addresses);
                        });
}

void IceTransport::onMdnsResult(const std::string& line, const std::string& name, uint64_t session,
                                const std::vector<std::string>& addresses) {
  bool current;
  {
    std::lock_guard lock(mu_);
    current = !closed_ && session == iceSession_;
  }
  std::string reason = addresses.empty() ? "no answer" : "no usable address";
  if (!current) reason = "stale";
  for (const auto& address : addresses) {
    if (!current || !agent_) break;
    std::string resolved = WithAddress(line, address);
    // Counted when the lookup began; the address filter still applies.
    if (!TakeRemoteCandidate(resolved, 0)) continue;
    if (addCandidateOnLoop(resolved)) {
      config_.Log.Debug("rtc: mdns candidate resolved", {{"name", name}, {"address", address}});
      reason.clear();
      break;
    }
  }
  if (!reason.empty())
    config_.Log.Debug("rtc: mdns candidate dropped", {{"name", name}, {"reason", reason}});
  if (peerDoneDeferred_ && lookups_.empty()) peerGatheringDoneOnLoop();
}

// Tells the agent that the peer has no more candidates, once no lookup is running:
// with no remote candidate yet it would otherwise give up before the answer.
void IceTransport::peerGatheringDoneOnLoop() {
  if (!agent_) return;
  peerDoneDeferred_ = !lookups_.empty();
  if (!peerDoneDeferred_) nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

void IceTransport::armConnectTimer() {
  if (connectTimer_) return;
  connectTimer_ = g_timeout_source_new_seconds(kConnectTimeoutSeconds);
  g_source_set_callback(
      connectTimer_,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<IceTransport*>(data);
        self->connectTimer_ = nullptr;
        if (self->cb_.OnConnectTimeout) self->cb_.OnConnectTimeout();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(connectTimer_, EventLoop::Get().Context());
  g_source_unref(connectTimer_);
}

// --- checks, the selected pair and the route ---

void IceTransport::onComponentState(unsigned s) {
  updateRoute();
  std::optional<IceState> state;
  switch (s) {
    case NICE_COMPONENT_STATE_GATHERING:
    case NICE_COMPONENT_STATE_CONNECTING:
      state = IceState::kConnecting;
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      state = IceState::kConnected;
      break;
    case NICE_COMPONENT_STATE_DISCONNECTED:
      state = IceState::kDisconnected;
      break;
    case NICE_COMPONENT_STATE_FAILED:
      state = IceState::kFailed;
      break;
    default:
      break;
  }
  if (state && cb_.OnState) cb_.OnState(*state);
}

void IceTransport::onSelectedPair(NiceCandidate* l, NiceCandidate* r) {
  // Bursts of data arrive faster than one loop iteration per packet can take them:
  // a larger socket buffer keeps them from being dropped (each drop halves the
  // SCTP sending window).
  if (GSocket* sock = nice_agent_get_selected_socket(agent_, stream_, 1)) {
    int fd = g_socket_get_fd(sock);
    int bytes = kSocketBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    g_object_unref(sock);
  }
  SelectedPair p{TypeName(l->type), TypeName(r->type), AddressText(l->addr), AddressText(r->addr)};
  {
    std::lock_guard lock(mu_);
    pair_ = p;
  }
  updateRoute();
}

std::optional<SelectedPair> IceTransport::GetSelectedPair() const {
  std::lock_guard lock(mu_);
  return pair_;
}

void IceTransport::updateRoute() {
  // Datagrams skip the agent while the selected pair is a plain UDP one that is
  // usable: relayed pairs need the agent's framing, and a pair that lost the
  // peer's consent must not be sent on.
  NiceComponentState s = nice_agent_get_component_state(agent_, stream_, 1);
  NiceCandidate* l = nullptr;
  NiceCandidate* r = nullptr;
  GSocket* sock = nullptr;
  if ((s == NICE_COMPONENT_STATE_CONNECTED || s == NICE_COMPONENT_STATE_READY) &&
      nice_agent_get_selected_pair(agent_, stream_, 1, &l, &r) &&
      l->type != NICE_CANDIDATE_TYPE_RELAYED && l->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
    sock = nice_agent_get_selected_socket(agent_, stream_, 1);
  }
  if (!sock) {
    outbox_->ClearRoute();
    joinReceives(-1);
    return;
  }
  sockaddr_storage addr = {};
  nice_address_copy_to_sockaddr(&r->addr, reinterpret_cast<sockaddr*>(&addr));
  socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // The agent keeps the socket open until the stream is removed, which clears the
  // route first (teardown).
  outbox_->SetRoute(g_socket_get_fd(sock), addr, len);
  joinReceives(g_socket_get_fd(sock));
  g_object_unref(sock);
}

void IceTransport::joinReceives(int fd) {
  // The kernel hands over the packets that arrive together (those a peer sent in
  // one segmented send) in one read, and the owner takes them apart: one read and
  // one pass through the kernel's UDP receive path instead of one per packet.
  // Only on a direct pair, where the peer's packets are all DTLS: a relay's
  // messages joined this way would be read as one.
  if (fd == joinedFd_) return;
  int off = 0, on = 1;
  if (joinedFd_ >= 0) {
    setsockopt(joinedFd_, IPPROTO_UDP, UDP_GRO, &off, sizeof off);
    if (whole_) setDontFragment(joinedFd_, false);
  }
  joinedFd_ = fd;
  if (fd >= 0) {
    setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    if (whole_) setDontFragment(fd, true);
  }
  if (cb_.OnRoute) cb_.OnRoute(fd >= 0);
}

void IceTransport::KeepDatagramsWhole() {
  EventLoop::Get().Run([this] {
    if (whole_) return;
    whole_ = true;
    if (joinedFd_ >= 0) setDontFragment(joinedFd_, true);
  });
}

void IceTransport::setDontFragment(int fd, bool on) {
  // Probe: the don't-fragment bit on every datagram, whatever the kernel learnt of
  // the path (a probe must test the path itself); otherwise the kernel's default.
  sockaddr_storage local = {};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
  if (local.ss_family == AF_INET6) {
    int v = on ? IPV6_PMTUDISC_PROBE : IPV6_PMTUDISC_WANT;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
  } else {
    int v = on ? IP_PMTUDISC_PROBE : IP_PMTUDISC_WANT;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
  }
}

// --- packets ---

void IceTransport::onPacket(const uint8_t* data, size_t len) {
  if (cb_.OnPacket) cb_.OnPacket(data, len);
}

void IceTransport::Send(const uint8_t* data, size_t len) {
  outbox_->Send(data, len);
}

// --- the end ---

void IceTransport::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  outbox_->Close();  // after this no packet is sent through the agent or its sockets
  EventLoop::Get().Run([this] { teardown(); });
}

void IceTransport::teardown() {
  lookups_.clear();
  if (connectTimer_) {
    g_source_destroy(connectTimer_);
    connectTimer_ = nullptr;
  }
  if (agent_) {
    nice_agent_attach_recv(agent_, stream_, 1, EventLoop::Get().Context(), nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent_, this);
    nice_agent_remove_stream(agent_, stream_);
    // Releases relay allocations on the TURN server instead of leaving them to
    // expire; the pending close keeps its own reference to the agent.
    nice_agent_close_async(agent_, nullptr, nullptr);
    g_object_unref(agent_);
    agent_ = nullptr;
  }
}

}  // namespace veltrane::rtc
