#include "rtc/peer_connection.h"

#include <glib.h>

#include <atomic>
#include <mutex>

#include "base/random.h"
#include "base/serial.h"
#include "rtc/dtls.h"
#include "rtc/event_loop.h"
#include "rtc/ice_transport.h"
#include "rtc/ice_url.h"
#include "rtc/sctp_transport.h"
#include "rtc/sdp.h"

namespace veltrane::rtc {

std::string_view StateName(PeerState s) {
  switch (s) {
    case PeerState::kNew:
      return "new";
    case PeerState::kConnecting:
      return "connecting";
    case PeerState::kConnected:
      return "connected";
    case PeerState::kDisconnected:
      return "disconnected";
    case PeerState::kFailed:
      return "failed";
    case PeerState::kClosed:
      return "closed";
  }
  return "new";
}

namespace {

uint64_t RandomSessionId() {
  std::string b = base::RandomBytes(8);
  uint64_t v = 0;
  for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
  return v >> 2;  // a positive 62-bit number, as descriptions usually carry
}

}  // namespace

// Lock order: mu, then the ICE transport's lock (its getters may be called under
// mu; its methods that wait for the loop never are, since its callbacks take mu).
struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  Callbacks cb;
  std::shared_ptr<base::Serial> serial = std::make_shared<base::Serial>();
  std::shared_ptr<IceTransport> ice;  // set in Create; the agent, candidates, route
  GSource* dtls_timer = nullptr;      // loop thread only
  bool direct = false;                // loop thread only: the route is a direct pair
  std::atomic<bool> pmtu_wanted{false};

  mutable std::mutex mu;  // everything below
  PeerState state = PeerState::kNew;
  bool closed = false;
  bool offerer = false;      // made the first offer
  bool have_local = false;   // a local description exists
  std::string local_type;    // "offer" or "answer": the last local description
  bool have_remote = false;  // a remote description exists
  bool ice_connected = false;
  uint64_t session_id = RandomSessionId();
  uint64_t session_version = 1;
  std::string mid = "0";
  bool legacy_sctp = false;
  std::string local_setup = "actpass";
  std::optional<RemoteSession> remote;
  std::shared_ptr<Dtls> dtls;
  std::shared_ptr<SctpTransport> sctp;
  bool sctp_started = false;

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
  void AnnounceLocked(const LocalCandidate& c) {
    if (!cb.on_candidate) return;
    IceCandidate cand{c.Line, mid, 0, c.Ufrag};
    auto fn = cb.on_candidate;
    serial->Post([fn, cand] { fn(cand); });
  }

  // --- loop thread: the ICE transport's callbacks ---
  void OnCandidate(const LocalCandidate& c);
  void OnGatheringDone(bool gathered_any);
  void OnIceState(IceState s);
  void OnConnectTimeout();
  void OnPacket(const uint8_t* data, size_t len);
  void OnRoute(bool direct);
  void StartDtlsIfReady();
  void StopDtlsTimer();

  std::string BuildLocalLocked() const {
    LocalIceParameters ice_local = ice->LocalParameters();
    LocalSession s;
    s.session_id = session_id;
    s.session_version = session_version;
    s.ice_ufrag = std::move(ice_local.Ufrag);
    s.ice_pwd = std::move(ice_local.Pwd);
    s.fingerprint = LocalFingerprint();
    s.setup = local_setup;
    s.mid = mid;
    s.legacy_sctp = legacy_sctp;
    s.sctp_port = 5000;
    s.max_message_size = kLocalMaxMessageSize;
    s.candidates = std::move(ice_local.Candidates);
    s.end_of_candidates = ice_local.GatheringDone;
    return BuildDescription(s);
  }
};

using Impl = PeerConnection::Impl;

void Impl::OnCandidate(const LocalCandidate& c) {
  std::lock_guard lock(mu);
  if (closed) return;
  AnnounceLocked(c);
}

void Impl::OnGatheringDone(bool gathered_any) {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    // Nothing to offer the peer (a relay that refused us, no usable interface):
    // no check can ever succeed.
    if (!gathered_any) SetStateLocked(PeerState::kFailed);
  }
  if (cb.on_gathering_done) serial->Post(cb.on_gathering_done);
}

void Impl::OnIceState(IceState s) {
  switch (s) {
    case IceState::kConnecting: {
      std::lock_guard lock(mu);
      if (state == PeerState::kNew) SetStateLocked(PeerState::kConnecting);
      break;
    }
    case IceState::kConnected: {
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
    case IceState::kDisconnected: {
      std::lock_guard lock(mu);
      if (state == PeerState::kConnected) SetStateLocked(PeerState::kDisconnected);
      break;
    }
    case IceState::kFailed: {
      std::lock_guard lock(mu);
      ice_connected = false;
      SetStateLocked(PeerState::kFailed);
      break;
    }
  }
}

void Impl::OnConnectTimeout() {
  std::lock_guard lock(mu);
  if (state == PeerState::kNew || state == PeerState::kConnecting) {
    SetStateLocked(PeerState::kFailed);
  }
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

void Impl::StopDtlsTimer() {
  if (dtls_timer) {
    g_source_destroy(dtls_timer);
    dtls_timer = nullptr;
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
    SetStateLocked(st.error().Is(base::ErrorKind::kClosed) ? PeerState::kClosed
                                                           : PeerState::kFailed);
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

// ---------------------------------------------------------------------------

PeerConnection::PeerConnection() : impl_(std::make_shared<Impl>()) {}

PeerConnection::~PeerConnection() {
  Close();
}

base::Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(const Configuration& config,
                                                                     Callbacks callbacks) {
  for (const auto& s : config.ice_servers) {
    if (auto u = ParseIceUrl(s.url); !u) return base::Fail(u.error());
  }
  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  auto impl = pc->impl_;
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
  // The transport's callbacks end when it is closed, which Close does before the
  // connection's state goes away.
  Impl* m = impl.get();
  IceTransport::Callbacks icb;
  icb.on_candidate = [m](const LocalCandidate& c) { m->OnCandidate(c); };
  icb.on_gathering_done = [m](bool gathered_any) { m->OnGatheringDone(gathered_any); };
  icb.on_state = [m](IceState s) { m->OnIceState(s); };
  icb.on_packet = [m](const uint8_t* data, size_t len) { m->OnPacket(data, len); };
  icb.on_connect_timeout = [m] { m->OnConnectTimeout(); };
  icb.on_route = [m](bool direct) { m->OnRoute(direct); };
  impl->ice = IceTransport::Create(config, std::move(icb));
  return pc;
}

base::Result<Description> PeerConnection::CreateOffer() {
  auto& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.closed) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
    if (m.have_remote && !m.offerer && m.have_local == false) {
      return base::Fail("rtc: an offer has been received; answer it first");
    }
    m.offerer = true;
    if (m.have_local) m.session_version++;
    m.have_local = true;
    m.local_type = "offer";  // before gathering starts: its end may be reported at once
    m.local_setup = "actpass";
  }
  auto reannounce = m.ice->PrepareOffer();
  std::lock_guard lock(m.mu);
  if (reannounce) {
    // The restarted credentials make the known candidates new again: announce them.
    for (const auto& c : *reannounce) m.AnnounceLocked(c);
    if (!reannounce->empty() && m.ice->GatheringDone() && m.cb.on_gathering_done) {
      m.serial->Post(m.cb.on_gathering_done);
    }
  }
  return Description{"offer", m.BuildLocalLocked()};
}

base::Result<Description> PeerConnection::CreateAnswer() {
  auto& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.closed) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
    if (!m.have_remote || m.offerer) return base::Fail("rtc: no remote offer to answer");
    if (m.have_local) m.session_version++;
    m.have_local = true;
    m.local_type = "answer";
  }
  m.ice->PrepareAnswer();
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
  bool offer = d.type == "offer";
  {
    std::lock_guard lock(m.mu);
    if (m.closed) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
    if (!offer && !m.offerer) return base::Fail("rtc: an answer without an offer");
    if (offer && m.offerer) {
      // Both sides offered at once; the caller decides who yields.
      return base::Fail("rtc: an offer while our own offer is pending");
    }
    if (m.remote && m.remote->fingerprint != r.fingerprint) {
      return base::Fail("rtc: the peer's certificate changed");
    }
    if (!m.dtls) {
      bool client;
      if (offer) {
        client = r.setup != "active";  // we answer "active" unless the peer takes it
        m.local_setup = client ? "active" : "passive";
        m.mid = r.mid.empty() ? "0" : r.mid;
        m.legacy_sctp = r.legacy_sctp;
      } else {
        client = r.setup == "passive";
      }
      std::shared_ptr<IceTransport> ice = m.ice;
      m.dtls = std::make_shared<Dtls>(client, r.fingerprint,
                                      [ice](const uint8_t* p, size_t n) { ice->Send(p, n); });
      m.sctp->SetRemote(r.sctp_port, r.max_message_size);
    }
    m.remote = r;
    m.have_remote = true;
    if (!offer) m.offerer = false;  // the exchange is complete; either may offer next
    if (offer) m.have_local = false;
    if (m.state == PeerState::kNew) m.SetStateLocked(PeerState::kConnecting);
  }
  // New credentials in an offer restart our side too: announce the local
  // candidates again under ours.
  auto reannounce = m.ice->SetRemote(r, offer);
  if (reannounce) {
    std::lock_guard lock(m.mu);
    for (const auto& c : *reannounce) m.AnnounceLocked(c);
    if (m.ice->GatheringDone() && m.cb.on_gathering_done) m.serial->Post(m.cb.on_gathering_done);
  }
  EventLoop::Get().Run([&] { m.StartDtlsIfReady(); });
  return base::Ok();
}

base::Status PeerConnection::AddRemoteCandidate(const IceCandidate& c) {
  return impl_->ice->AddRemoteCandidate(c.candidate, c.username_fragment);
}

void PeerConnection::RestartIce() {
  impl_->ice->RequestRestart();
}

void PeerConnection::SearchPathMtu() {
  auto m = impl_;
  if (m->pmtu_wanted.exchange(true)) return;
  m->ice->KeepDatagramsWhole();
  EventLoop::Get().Run([m] {
    if (m->direct) m->sctp->StartPathMtuSearch();
  });
}

size_t PeerConnection::PathMtu() const {
  return impl_->sctp->PathMtu();
}

void Impl::OnRoute(bool now_direct) {
  direct = now_direct;
  if (!pmtu_wanted) return;
  // A new path starts again from the base size; a relayed one stays there.
  sctp->StopPathMtuSearch();
  if (now_direct) sctp->StartPathMtuSearch();
}

std::shared_ptr<DataChannel> PeerConnection::CreateDataChannel(uint16_t id,
                                                               const std::string& label) {
  return impl_->sctp->Channel(id, label);
}

std::optional<Description> PeerConnection::LocalDescription() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->local_type.empty()) return std::nullopt;
  return Description{impl_->local_type, impl_->BuildLocalLocked()};
}

bool PeerConnection::GatheringDone() const {
  return impl_->ice->GatheringDone();
}

PeerState PeerConnection::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

std::optional<SelectedPair> PeerConnection::GetSelectedPair() const {
  return impl_->ice->GetSelectedPair();
}

uint64_t PeerConnection::RemoteMaxMessageSize() const {
  return impl_->sctp->RemoteMaxMessageSize();
}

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
  m->ice->Close();  // no packet leaves after this, and no ICE callback comes
  EventLoop::Get().Run([m] { m->StopDtlsTimer(); });
  m->serial->Stop();
}

}  // namespace veltrane::rtc
