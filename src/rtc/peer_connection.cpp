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

std::string_view StateName(ConnectionState s) {
  switch (s) {
    case ConnectionState::kNew:
      return "new";
    case ConnectionState::kConnecting:
      return "connecting";
    case ConnectionState::kConnected:
      return "connected";
    case ConnectionState::kDisconnected:
      return "disconnected";
    case ConnectionState::kFailed:
      return "failed";
    case ConnectionState::kClosed:
      return "closed";
  }
  return "new";
}

namespace {

uint64_t RandomSessionID() {
  std::string b = base::RandomBytes(8);
  uint64_t v = 0;
  for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
  return v >> 2;  // a positive 62-bit number, as descriptions usually carry
}

}  // namespace

// Lock order: mu, then the ICE transport's lock (its getters may be called under
// mu; its methods that wait for the loop never are, since its callbacks take mu).
struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  Callbacks Cb;
  std::shared_ptr<base::Serial> Serial = std::make_shared<base::Serial>();
  std::shared_ptr<IceTransport> Ice;  // set in Create; the agent, candidates, route
  GSource* DtlsTimer = nullptr;       // loop thread only
  bool Direct = false;                // loop thread only: the route is a direct pair
  std::atomic<bool> PmtuWanted{false};

  mutable std::mutex Mu;  // everything below
  ConnectionState State = ConnectionState::kNew;
  bool Closed = false;
  bool Offerer = false;     // made the first offer
  bool HaveLocal = false;   // a local description exists
  std::string LocalType;    // "offer" or "answer": the last local description
  bool HaveRemote = false;  // a remote description exists
  bool IceConnected = false;
  uint64_t SessionID = RandomSessionID();
  uint64_t SessionVersion = 1;
  std::string Mid = "0";
  bool LegacySctp = false;
  std::string LocalSetup = "actpass";
  std::optional<RemoteSession> Remote;
  std::shared_ptr<Dtls> DtlsLayer;
  std::shared_ptr<SctpTransport> Sctp;
  bool SctpStarted = false;

  void SetStateLocked(ConnectionState s) {
    if (State == s || State == ConnectionState::kClosed) return;
    State = s;
    if (Cb.OnState) {
      auto fn = Cb.OnState;
      Serial->Post([fn, s] { fn(s); });
    }
  }
  void SetState(ConnectionState s) {
    std::lock_guard lock(Mu);
    SetStateLocked(s);
  }
  void AnnounceLocked(const LocalCandidate& c) {
    if (!Cb.OnCandidate) return;
    IceCandidate cand{c.Line, Mid, 0, c.Ufrag};
    auto fn = Cb.OnCandidate;
    Serial->Post([fn, cand] { fn(cand); });
  }

  // --- loop thread: the ICE transport's callbacks ---
  void OnCandidate(const LocalCandidate& c);
  void OnGatheringDone(bool gatheredAny);
  void OnIceState(IceState s);
  void OnConnectTimeout();
  void OnPacket(const uint8_t* data, size_t len);
  void OnRoute(bool direct);
  void StartDtlsIfReady();
  void StopDtlsTimer();

  std::string BuildLocalLocked() const {
    LocalIceParameters iceLocal = Ice->LocalParameters();
    LocalSession s;
    s.SessionID = SessionID;
    s.SessionVersion = SessionVersion;
    s.IceUfrag = std::move(iceLocal.Ufrag);
    s.IcePwd = std::move(iceLocal.Pwd);
    s.Fingerprint = LocalFingerprint();
    s.Setup = LocalSetup;
    s.Mid = Mid;
    s.LegacySctp = LegacySctp;
    s.SctpPort = 5000;
    s.MaxMessageSize = kLocalMaxMessageSize;
    s.Candidates = std::move(iceLocal.Candidates);
    s.EndOfCandidates = iceLocal.GatheringDone;
    return BuildDescription(s);
  }
};

using Impl = PeerConnection::Impl;

void Impl::OnCandidate(const LocalCandidate& c) {
  std::lock_guard lock(Mu);
  if (Closed) return;
  AnnounceLocked(c);
}

void Impl::OnGatheringDone(bool gatheredAny) {
  {
    std::lock_guard lock(Mu);
    if (Closed) return;
    // Nothing to offer the peer (a relay that refused us, no usable interface):
    // no check can ever succeed.
    if (!gatheredAny) SetStateLocked(ConnectionState::kFailed);
  }
  if (Cb.OnGatheringDone) Serial->Post(Cb.OnGatheringDone);
}

void Impl::OnIceState(IceState s) {
  switch (s) {
    case IceState::kConnecting: {
      std::lock_guard lock(Mu);
      if (State == ConnectionState::kNew) SetStateLocked(ConnectionState::kConnecting);
      break;
    }
    case IceState::kConnected: {
      bool dtlsUp = false;
      {
        std::lock_guard lock(Mu);
        IceConnected = true;
        dtlsUp = DtlsLayer && DtlsLayer->Connected();
        if (dtlsUp) SetStateLocked(ConnectionState::kConnected);
      }
      if (!dtlsUp) StartDtlsIfReady();
      break;
    }
    case IceState::kDisconnected: {
      std::lock_guard lock(Mu);
      if (State == ConnectionState::kConnected) SetStateLocked(ConnectionState::kDisconnected);
      break;
    }
    case IceState::kFailed: {
      std::lock_guard lock(Mu);
      IceConnected = false;
      SetStateLocked(ConnectionState::kFailed);
      break;
    }
  }
}

void Impl::OnConnectTimeout() {
  std::lock_guard lock(Mu);
  if (State == ConnectionState::kNew || State == ConnectionState::kConnecting) {
    SetStateLocked(ConnectionState::kFailed);
  }
}

void Impl::StartDtlsIfReady() {
  std::shared_ptr<Dtls> d;
  {
    std::lock_guard lock(Mu);
    if (!IceConnected || !DtlsLayer || Closed) return;
    d = DtlsLayer;
  }
  d->Start();
  if (!DtlsTimer) {
    // Retransmits lost handshake flights until the handshake ends.
    DtlsTimer = g_timeout_source_new(50);
    g_source_set_callback(
        DtlsTimer,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          std::shared_ptr<Dtls> dt;
          {
            std::lock_guard lock(self->Mu);
            dt = self->DtlsLayer;
          }
          if (!dt || dt->Connected() || dt->Failed()) {
            self->DtlsTimer = nullptr;
            return G_SOURCE_REMOVE;
          }
          dt->HandleTimer();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(DtlsTimer, EventLoop::Get().Context());
    g_source_unref(DtlsTimer);
  }
}

void Impl::StopDtlsTimer() {
  if (DtlsTimer) {
    g_source_destroy(DtlsTimer);
    DtlsTimer = nullptr;
  }
}

void Impl::OnPacket(const uint8_t* data, size_t len) {
  std::shared_ptr<Dtls> d;
  std::shared_ptr<SctpTransport> s;
  {
    std::lock_guard lock(Mu);
    if (Closed || !DtlsLayer) return;  // too early: the peer retransmits
    d = DtlsLayer;
    s = Sctp;
  }
  // Only DTLS records (first byte 20 to 63) belong to us; ICE handles STUN itself.
  if (len == 0 || data[0] < 20 || data[0] > 63) return;
  bool wasConnected = d->Connected();
  base::Status st;
  s->InputRun([&](const SctpTransport::PacketFn& input) { st = d->Receive(data, len, input); });
  if (!st) {
    std::lock_guard lock(Mu);
    SetStateLocked(st.error().Is(base::ErrorKind::kClosed) ? ConnectionState::kClosed
                                                           : ConnectionState::kFailed);
    return;
  }
  if (!wasConnected && d->Connected()) {
    bool start = false;
    {
      std::lock_guard lock(Mu);
      start = !SctpStarted;
      SctpStarted = true;
      SetStateLocked(ConnectionState::kConnected);
    }
    if (start) {
      if (auto r = s->Start(); !r) SetState(ConnectionState::kFailed);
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
  for (const auto& s : config.IceServers) {
    if (auto u = ParseIceUrl(s.Url); !u) return base::Fail(u.error());
  }
  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  auto impl = pc->impl_;
  impl->Cb = std::move(callbacks);
  std::weak_ptr<Impl> weak = impl;
  SctpTransport::Callbacks scb;
  scb.Output = [weak](const uint8_t* data, size_t len) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<Dtls> d;
    {
      std::lock_guard lock(self->Mu);
      d = self->DtlsLayer;
    }
    if (d) (void)d->Send(data, len);
  };
  scb.OnDown = [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->Mu);
      if (self->State == ConnectionState::kConnected ||
          self->State == ConnectionState::kDisconnected) {
        self->SetStateLocked(ConnectionState::kClosed);
      }
    }
  };
  scb.OnDataChannel = impl->Cb.OnDataChannel;
  impl->Sctp = SctpTransport::Create(impl->Serial, std::move(scb));
  // The transport's callbacks end when it is closed, which Close does before the
  // connection's state goes away.
  Impl* m = impl.get();
  IceTransport::Callbacks icb;
  icb.OnCandidate = [m](const LocalCandidate& c) { m->OnCandidate(c); };
  icb.OnGatheringDone = [m](bool gatheredAny) { m->OnGatheringDone(gatheredAny); };
  icb.OnState = [m](IceState s) { m->OnIceState(s); };
  icb.OnPacket = [m](const uint8_t* data, size_t len) { m->OnPacket(data, len); };
  icb.OnConnectTimeout = [m] { m->OnConnectTimeout(); };
  icb.OnRoute = [m](bool direct) { m->OnRoute(direct); };
  impl->Ice = IceTransport::Create(config, std::move(icb));
  return pc;
}

base::Result<Description> PeerConnection::CreateOffer() {
  auto& m = *impl_;
  {
    std::lock_guard lock(m.Mu);
    if (m.Closed) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
    if (m.HaveRemote && !m.Offerer && m.HaveLocal == false) {
      return base::Fail("rtc: an offer has been received; answer it first");
    }
    m.Offerer = true;
    if (m.HaveLocal) m.SessionVersion++;
    m.HaveLocal = true;
    m.LocalType = "offer";  // before gathering starts: its end may be reported at once
    m.LocalSetup = "actpass";
  }
  auto reannounce = m.Ice->PrepareOffer();
  std::lock_guard lock(m.Mu);
  if (reannounce) {
    // The restarted credentials make the known candidates new again: announce them.
    for (const auto& c : *reannounce) m.AnnounceLocked(c);
    if (!reannounce->empty() && m.Ice->GatheringDone() && m.Cb.OnGatheringDone) {
      m.Serial->Post(m.Cb.OnGatheringDone);
    }
  }
  return Description{"offer", m.BuildLocalLocked()};
}

base::Result<Description> PeerConnection::CreateAnswer() {
  auto& m = *impl_;
  {
    std::lock_guard lock(m.Mu);
    if (m.Closed) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
    if (!m.HaveRemote || m.Offerer) return base::Fail("rtc: no remote offer to answer");
    if (m.HaveLocal) m.SessionVersion++;
    m.HaveLocal = true;
    m.LocalType = "answer";
  }
  m.Ice->PrepareAnswer();
  std::lock_guard lock(m.Mu);
  return Description{"answer", m.BuildLocalLocked()};
}

base::Status PeerConnection::SetRemoteDescription(const Description& d) {
  auto& m = *impl_;
  if (d.Type != "offer" && d.Type != "answer") {
    return base::Fail("rtc: description type must be offer or answer", base::ErrorKind::kInvalid);
  }
  auto parsed = ParseDescription(d.Sdp);
  if (!parsed) return base::Fail(parsed.error());
  RemoteSession r = std::move(*parsed);
  bool offer = d.Type == "offer";
  {
    std::lock_guard lock(m.Mu);
    if (m.Closed) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
    if (!offer && !m.Offerer) return base::Fail("rtc: an answer without an offer");
    if (offer && m.Offerer) {
      // Both sides offered at once; the caller decides who yields.
      return base::Fail("rtc: an offer while our own offer is pending");
    }
    if (m.Remote && m.Remote->Fingerprint != r.Fingerprint) {
      return base::Fail("rtc: the peer's certificate changed");
    }
    if (!m.DtlsLayer) {
      bool client;
      if (offer) {
        client = r.Setup != "active";  // we answer "active" unless the peer takes it
        m.LocalSetup = client ? "active" : "passive";
        m.Mid = r.Mid.empty() ? "0" : r.Mid;
        m.LegacySctp = r.LegacySctp;
      } else {
        client = r.Setup == "passive";
      }
      std::shared_ptr<IceTransport> ice = m.Ice;
      m.DtlsLayer = std::make_shared<Dtls>(client, r.Fingerprint,
                                           [ice](const uint8_t* p, size_t n) { ice->Send(p, n); });
      m.Sctp->SetRemote(r.SctpPort, r.MaxMessageSize);
    }
    m.Remote = r;
    m.HaveRemote = true;
    if (!offer) m.Offerer = false;  // the exchange is complete; either may offer next
    if (offer) m.HaveLocal = false;
    if (m.State == ConnectionState::kNew) m.SetStateLocked(ConnectionState::kConnecting);
  }
  // New credentials in an offer restart our side too: announce the local
  // candidates again under ours.
  auto reannounce = m.Ice->SetRemote(r, offer);
  if (reannounce) {
    std::lock_guard lock(m.Mu);
    for (const auto& c : *reannounce) m.AnnounceLocked(c);
    if (m.Ice->GatheringDone() && m.Cb.OnGatheringDone) m.Serial->Post(m.Cb.OnGatheringDone);
  }
  EventLoop::Get().Run([&] { m.StartDtlsIfReady(); });
  return base::Ok();
}

base::Status PeerConnection::AddRemoteCandidate(const IceCandidate& c) {
  return impl_->Ice->AddRemoteCandidate(c.Candidate, c.UsernameFragment);
}

void PeerConnection::RestartIce() {
  impl_->Ice->RequestRestart();
}

void PeerConnection::SearchPathMtu() {
  auto m = impl_;
  if (m->PmtuWanted.exchange(true)) return;
  m->Ice->KeepDatagramsWhole();
  EventLoop::Get().Run([m] {
    if (m->Direct) m->Sctp->StartPathMtuSearch();
  });
}

size_t PeerConnection::PathMtu() const {
  return impl_->Sctp->PathMtu();
}

void Impl::OnRoute(bool nowDirect) {
  Direct = nowDirect;
  if (!PmtuWanted) return;
  // A new path starts again from the base size; a relayed one stays there.
  Sctp->StopPathMtuSearch();
  if (nowDirect) Sctp->StartPathMtuSearch();
}

std::shared_ptr<DataChannel> PeerConnection::CreateDataChannel(uint16_t id,
                                                               const std::string& label) {
  return impl_->Sctp->Channel(id, label);
}

std::optional<Description> PeerConnection::LocalDescription() const {
  std::lock_guard lock(impl_->Mu);
  if (impl_->LocalType.empty()) return std::nullopt;
  return Description{impl_->LocalType, impl_->BuildLocalLocked()};
}

bool PeerConnection::GatheringDone() const {
  return impl_->Ice->GatheringDone();
}

ConnectionState PeerConnection::State() const {
  std::lock_guard lock(impl_->Mu);
  return impl_->State;
}

std::optional<SelectedPair> PeerConnection::GetSelectedPair() const {
  return impl_->Ice->GetSelectedPair();
}

uint64_t PeerConnection::RemoteMaxMessageSize() const {
  return impl_->Sctp->RemoteMaxMessageSize();
}

void PeerConnection::Close() {
  auto m = impl_;
  std::shared_ptr<Dtls> dtls;
  {
    std::lock_guard lock(m->Mu);
    if (m->Closed) return;
    m->Closed = true;
    m->State = ConnectionState::kClosed;
    dtls = m->DtlsLayer;
  }
  m->Sctp->Close();
  if (dtls) dtls->Close();
  m->Ice->Close();  // no packet leaves after this, and no ICE callback comes
  EventLoop::Get().Run([m] { m->StopDtlsTimer(); });
  m->Serial->Stop();
}

}  // namespace veltrane::rtc
