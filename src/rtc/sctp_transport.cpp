#include "rtc/sctp_transport.h"

#include <arpa/inet.h>
#include <glib.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <vector>

#include "rtc/crc32c.h"
#include "rtc/event_loop.h"
#include "rtc/outbox.h"
#include "rtc/sctp_timers.h"

namespace veltrane::rtc {

namespace {

constexpr uint32_t kPpidDcep = 50, kPpidText = 51, kPpidTextPartial = 52, kPpidBinary = 53,
                   kPpidBinaryPartial = 54, kPpidEmptyText = 56, kPpidEmptyBinary = 57;
constexpr uint8_t kDcepOpen = 0x03, kDcepAck = 0x02;
constexpr int kBufferBytes = 1 << 20;
constexpr uint16_t kStreams = 1024;
// A peer that sends more than this in one message is not heard; the message is dropped.
constexpr size_t kReceiveLimit = 1 << 20;
// Bytes held for unfinished messages of all streams together. A conforming peer
// has at most one message in reassembly; without this bound a peer that abandons
// messages halfway on many streams could make us hold up to kStreams times
// kReceiveLimit. Beyond it the association is aborted.
constexpr size_t kReassemblyLimit = 4 << 20;
// Bytes handed to the event thread and not yet delivered: above the high mark the
// socket is not read until the event thread is back below the low mark.
constexpr size_t kDeliverHigh = 8 << 20, kDeliverLow = 2 << 20;
constexpr uint32_t kSackEvery = 2, kSackDelayMs = 20, kMaxBurst = 16;
// Retransmission timeouts (ms). The stack's defaults (at least 1 s, doubling up to
// 60 s) are for paths of unknown length; a lost packet at the end of a burst then
// stalls a channel for a second or more, which on a lossy link (5 %) brings a
// transfer down to a few hundred KB/s, and after a long outage the next try could
// be a minute away. The floor is the one TCP uses; the ceiling keeps a connection
// that comes back in use within 10 s, while ten doubling tries still wait about
// 50 s before the association is given up.
constexpr uint32_t kRtoInitialMs = 1000, kRtoMinMs = 200, kRtoMaxMs = 10000;
constexpr int64_t kPathMtuTickMs = 50;  // the shortest wait between two ticks
// The stack's path MTU counts what follows SCTP's 12-byte common header: its
// packets are that much longer, and so are the probes for a size.
constexpr size_t kCommonHeader = 12;

// Whether a packet holds only what an idle association exchanges: heartbeats,
// their answers, and our path MTU probes (a heartbeat with padding). It needs no
// short timer rounds: nothing waits to be acknowledged or resent soon after it.
bool IdleTraffic(const uint8_t* p, size_t len) {
  constexpr uint8_t kHeartbeat = 4, kHeartbeatAck = 5, kPad = 0x84;
  size_t at = kCommonHeader;
  if (len < at + 4) return false;
  while (at + 4 <= len) {
    const uint8_t type = p[at];
    const size_t chunkLen = static_cast<size_t>(p[at + 2]) << 8 | p[at + 3];
    if (chunkLen < 4) return false;
    if (type != kHeartbeat && type != kHeartbeatAck && type != kPad) return false;
    at += (chunkLen + 3) & ~size_t{3};
  }
  return true;
}

}  // namespace

// The SCTP stack is process-wide: packets leave through one output function that
// finds the transport by the address it was registered with. It runs without
// threads of its own (an AF_CONN stack never reads the raw sockets its receive
// threads wait on); Timers drives its timers.
struct SctpGlobal {
  std::mutex Mu;
  std::map<uintptr_t, std::weak_ptr<SctpTransport>> Transports;
  uintptr_t Next = 1;
  SctpTimers Timers{{[] { Get().Settle(); }, [] { return Get().Moving(); }}};

  static SctpGlobal& Get() {
    static SctpGlobal* g = [] {
      usrsctp_init_nothreads(0, &SctpGlobal::Output, nullptr);
      auto* s = new SctpGlobal();
      // Packets travel in DTLS records, whose authentication already rejects any
      // damaged one: incoming checksums are not verified, and outgoing ones are
      // filled in by Output with the processor's CRC instruction.
      usrsctp_enable_crc32c_offload();
      usrsctp_sysctl_set_sctp_ecn_enable(0);
      // In slow start the window grows by what a SACK acknowledges, up to this
      // many packets: as many as one SACK now covers. A first window of 10
      // packets (as TCP's) is more than a SACK waits for, so the start of a
      // transfer does not wait for the delayed-SACK timer.
      usrsctp_sysctl_set_sctp_L2_abc_variable(kSackEvery);
      usrsctp_sysctl_set_sctp_initial_cwnd(10);
      return s;
    }();
    return *g;
  }

  std::vector<std::shared_ptr<SctpTransport>> All() {
    std::vector<std::shared_ptr<SctpTransport>> all;
    std::lock_guard lock(Mu);
    for (auto& [id, w] : Transports) {
      if (auto t = w.lock()) all.push_back(std::move(t));
    }
    return all;
  }

  // Loop thread, after a round of timers: upcalls made there left their work
  // for the caller, as they do in Input.
  void Settle() {
    for (auto& t : All()) t->afterInput();
  }

  bool Moving() {
    for (auto& t : All()) {
      if (t->moving()) return true;
    }
    return false;
  }

  std::shared_ptr<SctpTransport> Find(uintptr_t id) {
    std::lock_guard lock(Mu);
    auto it = Transports.find(id);
    return it == Transports.end() ? nullptr : it->second.lock();
  }

  static int Output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    auto t = Get().Find(reinterpret_cast<uintptr_t>(addr));
    if (!t || !t->cb_.Output) return 0;
    SealSctpPacket(static_cast<uint8_t*>(buffer), length);
    // Every packet after the handshake's first carries the peer's verification
    // tag, which the path MTU probes need.
    if (length >= 12) {
      uint32_t tag;
      std::memcpy(&tag, static_cast<const uint8_t*>(buffer) + 4, 4);
      if (tag != 0) t->peerTag_.store(tag, std::memory_order_relaxed);
    }
    t->cb_.Output(static_cast<const uint8_t*>(buffer), length);
    return 0;
  }

  static void Upcall(struct socket*, void* arg, int) {
    if (auto t = Get().Find(reinterpret_cast<uintptr_t>(arg))) t->onUpcall();
  }
};

std::shared_ptr<SctpTransport> SctpTransport::Create(std::shared_ptr<base::Serial> serial,
                                                     Callbacks callbacks) {
  auto& g = SctpGlobal::Get();
  std::shared_ptr<SctpTransport> t(new SctpTransport(std::move(serial), std::move(callbacks)));
  {
    std::lock_guard lock(g.Mu);
    t->id_ = g.Next++;
    g.Transports[t->id_] = t;
  }
  usrsctp_register_address(reinterpret_cast<void*>(t->id_));
  g.Timers.Attach();
  return t;
}

SctpTransport::SctpTransport(std::shared_ptr<base::Serial> serial, Callbacks cb)
    : serial_(std::move(serial)),
      cb_(std::move(cb)),
      reassembly_(kReceiveLimit, kReassemblyLimit) {}

SctpTransport::~SctpTransport() {
  StopPathMtuSearch();
  if (sock_) usrsctp_close(sock_);
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  auto& g = SctpGlobal::Get();
  {
    std::lock_guard lock(g.Mu);
    g.Transports.erase(id_);
  }
  g.Timers.Detach();
}

void SctpTransport::SetRemote(int remotePort, uint64_t maxMessageSize) {
  remotePort_ = remotePort;
  remoteMax_ = maxMessageSize;
}

uint64_t SctpTransport::TimerRounds() {
  return SctpGlobal::Get().Timers.Rounds();
}

uint64_t SctpTransport::RemoteMaxMessageSize() const {
  return remoteMax_;
}

base::Status SctpTransport::Start() {
  std::lock_guard sendLock(sendMu_);
  if (sock_) return base::Ok();
  struct socket* s =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!s) return base::FailErrno("rtc: SCTP socket", errno);
  usrsctp_set_upcall(s, &SctpGlobal::Upcall, reinterpret_cast<void*>(id_));
  usrsctp_set_non_blocking(s, 1);

  struct linger lin = {1, 0};
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
  int buf = kBufferBytes;
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  struct sctp_assoc_value av = {};
  av.assoc_id = SCTP_ALL_ASSOC;
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
  int on = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, &on, sizeof on);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT,
                        SCTP_REMOTE_ERROR, SCTP_SEND_FAILED_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    struct sctp_event ev = {};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  struct sctp_rtoinfo rto = {};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  rto.srto_initial = kRtoInitialMs;
  rto.srto_min = kRtoMinMs;
  rto.srto_max = kRtoMaxMs;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto);
  struct sctp_initmsg init = {};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  // Packets travel inside DTLS over ICE: the stack's own discovery stays off, and
  // packets keep to the base size unless StartPathMtuSearch finds the path takes more.
  struct sctp_paddrparams pp = {};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = kBasePathMtu;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
  // One SACK for every 2 packets, as the standard has it, and bursts of up to 16
  // after each. Acknowledging only every 8th packet saved acknowledgements on a
  // clean path, but on a lossy one the window stays below 8 packets (at 5 % loss
  // about 5), so every flight waited for the delayed-SACK timer: 0.5 MB/s where
  // every 2nd packet gives 5 MB/s. The delay caps the wait for the SACK of a
  // flight of one packet.
  struct sctp_sack_info sack = {};
  sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
  sack.sack_freq = kSackEvery;
  sack.sack_delay = kSackDelayMs;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_DELAYED_SACK, &sack, sizeof sack);
  struct sctp_assoc_value burst = {};
  burst.assoc_id = SCTP_FUTURE_ASSOC;
  burst.assoc_value = kMaxBurst;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_MAX_BURST, &burst, sizeof burst);

  struct sockaddr_conn local = {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(static_cast<uint16_t>(localPort_));
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(s, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    int err = errno;
    usrsctp_close(s);
    return base::FailErrno("rtc: SCTP bind", err);
  }
  struct sockaddr_conn remote = local;
  remote.sconn_port = htons(static_cast<uint16_t>(remotePort_));
  if (usrsctp_connect(s, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    int err = errno;
    usrsctp_close(s);
    return base::FailErrno("rtc: SCTP connect", err);
  }
  sock_ = s;
  SctpGlobal::Get().Timers.Busy();  // the handshake's retransmission timer
  return base::Ok();
}

std::shared_ptr<DataChannel> SctpTransport::Channel(uint16_t id, const std::string& label) {
  auto ch = std::make_shared<DataChannel>(weak_from_this(), id, label);
  bool openNow = false;
  {
    std::lock_guard lock(mu_);
    channels_[id] = ch;
    openNow = up_ && !down_;
  }
  if (openNow) serial_->Post([ch] { ch->deliverOpen(); });
  return ch;
}

std::shared_ptr<DataChannel> SctpTransport::find(uint16_t sid) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(sid);
  return it == channels_.end() ? nullptr : it->second;
}

void SctpTransport::onUpcall() {
  // Never call into the SCTP stack from here: note the work and let the loop
  // thread do it once the stack has returned (right after Input, or posted).
  drainPending_ = true;
  flushPending_ = true;
  if (EventLoop::Get().OnLoopThread()) return;  // Input's caller runs AfterInput
  if (!afterPosted_.exchange(true)) {
    auto self = weak_from_this();
    EventLoop::Get().Post([self] {
      if (auto t = self.lock()) {
        t->afterPosted_ = false;
        t->afterInput();
      }
    });
  }
}

void SctpTransport::afterInput() {
  if (drainPending_.exchange(false)) drain();
  if (flushPending_.exchange(false)) flush();
}

void SctpTransport::Input(const uint8_t* data, size_t len) {
  InputRun([&](const PacketFn& fn) { fn(data, len); });
}

void SctpTransport::InputRun(const std::function<void(const PacketFn&)>& packets) {
  // What the packets set off (SACKs, a SACK's burst of data) leaves in one batch.
  OutputBatch batch;
  bool busy = false;
  packets([this, &busy](const uint8_t* data, size_t len) {
    if (awaitingEcho_.load(std::memory_order_relaxed)) takeProbeEcho(data, len);
    busy = busy || !IdleTraffic(data, len);
    usrsctp_conninput(reinterpret_cast<void*>(id_), data, len, 0);
  });
  // Data in (a delayed SACK is due), a SACK, the handshake, a stream reset: the
  // timers that follow are short.
  if (busy) SctpGlobal::Get().Timers.Busy();
  afterInput();
}

void SctpTransport::drain() {
  while (!pauseIfBehind() && drainBatch()) {
  }
}

bool SctpTransport::pauseIfBehind() {
  // A consumer that falls behind stops the reading: the data waits in the SCTP
  // socket, whose window then slows the sender down.
  if (delivering_ <= kDeliverHigh) return false;
  paused_ = true;
  // The event thread resumes only what it sees paused: it may have caught up
  // between the test above and the mark.
  return !(delivering_ <= kDeliverLow && paused_.exchange(false));
}

bool SctpTransport::drainBatch() {
  struct socket* s;
  {
    std::lock_guard sendLock(sendMu_);
    s = sock_;
  }
  if (!s) return false;
  static thread_local std::vector<char> buf(256 * 1024);
  std::vector<std::function<void()>> batch;
  size_t batchBytes = 0;
  bool more = false;
  for (;;) {
    struct sctp_rcvinfo info = {};
    socklen_t infolen = sizeof info;
    unsigned int infotype = 0;
    int flags = 0;
    struct sockaddr_conn from = {};
    socklen_t fromlen = sizeof from;
    ssize_t n = usrsctp_recvv(s, buf.data(), buf.size(), reinterpret_cast<struct sockaddr*>(&from),
                              &fromlen, &info, &infolen, &infotype, &flags);
    if (n <= 0) {
      if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR)) break;
      auto self = shared_from_this();
      batch.push_back([self] { self->markDown(); });
      break;
    }
    const char* p = buf.data();
    if (flags & MSG_NOTIFICATION) {
      notification_.append(p, static_cast<size_t>(n));
      if (flags & MSG_EOR) {
        handleNotification(reinterpret_cast<const uint8_t*>(notification_.data()),
                           notification_.size(), batch);
        notification_.clear();
      }
      continue;
    }
    if (infotype != SCTP_RECVV_RCVINFO) continue;
    uint16_t sid = info.rcv_sid;
    uint32_t ppid = ntohl(info.rcv_ppid);
    bool end = flags & MSG_EOR;
    std::string msg;
    auto outcome = reassembly_.Add(sid, std::string_view(p, static_cast<size_t>(n)), end, &msg);
    if (outcome == Reassembly::Outcome::kOverBudget) {
      abortAssociation(s);
      auto self = shared_from_this();
      batch.push_back([self] { self->markDown(); });
      break;
    }
    if (outcome != Reassembly::Outcome::kComplete) continue;
    if (ppid == kPpidDcep) {
      handleDcep(sid, msg, batch);
      continue;
    }
    batchBytes += msg.size();
    auto self = shared_from_this();
    batch.push_back([self, sid, ppid, m = std::move(msg)]() mutable {
      self->handleMessage(sid, ppid, std::move(m));
    });
    if (delivering_ + batchBytes > kDeliverHigh) {  // the rest waits in the socket
      more = true;
      break;
    }
  }
  if (batch.empty()) return false;
  delivering_ += batchBytes;
  auto self = shared_from_this();
  serial_->Post([self, batch = std::move(batch), batchBytes]() mutable {
    for (auto& fn : batch) fn();
    self->delivered(batchBytes);
  });
  return more;
}

void SctpTransport::abortAssociation(struct socket* s) {
  {
    std::lock_guard sendLock(sendMu_);
    if (sock_ != s) return;  // closed meanwhile
    sock_ = nullptr;
    queues_.clear();
  }
  // With SO_LINGER at 0 the close sends ABORT: the peer learns at once, and every
  // byte held for it, here and in the SCTP stack, is freed.
  usrsctp_close(s);
  reassembly_ = Reassembly(kReceiveLimit, kReassemblyLimit);
}

void SctpTransport::delivered(size_t bytes) {
  size_t left = delivering_ -= bytes;
  if (left <= kDeliverLow && paused_.exchange(false)) {
    // Resume reading what waited in the socket.
    drainPending_ = true;
    auto self = weak_from_this();
    EventLoop::Get().Post([self] {
      if (auto t = self.lock()) t->afterInput();
    });
  }
}

void SctpTransport::handleMessage(uint16_t sid, uint32_t ppid, std::string data) {
  auto ch = find(sid);
  if (!ch) return;
  switch (ppid) {
    case kPpidText:
    case kPpidTextPartial:
      ch->deliverMessage(std::move(data), false);
      break;
    case kPpidBinary:
    case kPpidBinaryPartial:
      ch->deliverMessage(std::move(data), true);
      break;
    case kPpidEmptyText:
      ch->deliverMessage(std::string(), false);
      break;
    case kPpidEmptyBinary:
      ch->deliverMessage(std::string(), true);
      break;
    default:
      break;  // unknown payload: not ours to interpret
  }
}

void SctpTransport::handleDcep(uint16_t sid, const std::string& data,
                               std::vector<std::function<void()>>& batch) {
  if (data.empty() || static_cast<uint8_t>(data[0]) != kDcepOpen) return;  // ACKs need nothing
  if (data.size() < 12) return;
  auto be16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<uint8_t>(data[at]) << 8 |
                               static_cast<uint8_t>(data[at + 1]));
  };
  size_t labelLen = be16(8), protoLen = be16(10);
  if (12 + labelLen + protoLen > data.size()) return;
  std::string label = data.substr(12, labelLen);
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard lock(mu_);
    if (channels_.count(sid) || down_) return;  // the stream is taken
    ch = std::make_shared<DataChannel>(weak_from_this(), sid, label);
    channels_[sid] = ch;
  }
  {
    std::lock_guard sendLock(sendMu_);
    queues_[sid].push_back(
        Pending{nullptr, kPpidDcep, std::string(1, static_cast<char>(kDcepAck))});
  }
  flush();
  auto onChannel = cb_.OnDataChannel;
  batch.push_back([onChannel, ch] {
    if (onChannel) onChannel(ch);
    ch->deliverOpen();
  });
}

void SctpTransport::handleNotification(const uint8_t* data, size_t len,
                                       std::vector<std::function<void()>>& batch) {
  if (len < 8) return;  // type, flags and length
  const auto* n = reinterpret_cast<const union sctp_notification*>(data);
  auto self = shared_from_this();
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (len < sizeof(struct sctp_assoc_change)) return;
      switch (n->sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          batch.push_back([self] { self->markUp(); });
          break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
          batch.push_back([self] { self->markDown(); });
          break;
        default:
          break;
      }
      break;
    case SCTP_SHUTDOWN_EVENT:
      batch.push_back([self] { self->markDown(); });
      break;
    case SCTP_PARTIAL_DELIVERY_EVENT:
      // The rest of a message that was coming in pieces will not come.
      if (len < sizeof(struct sctp_pdapi_event)) return;
      if (n->sn_pdapi_event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
        reassembly_.Forget(static_cast<uint16_t>(n->sn_pdapi_event.pdapi_stream));
      }
      break;
    case SCTP_STREAM_RESET_EVENT: {
      if (len < sizeof(struct sctp_stream_reset_event)) return;
      const auto& ev = n->sn_strreset_event;
      if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
      if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
      if (ev.strreset_length < sizeof(struct sctp_stream_reset_event) || ev.strreset_length > len)
        break;
      size_t count =
          (ev.strreset_length - sizeof(struct sctp_stream_reset_event)) / sizeof(uint16_t);
      std::vector<uint16_t> sids(ev.strreset_stream_list, ev.strreset_stream_list + count);
      for (uint16_t sid : sids) reassembly_.Forget(sid);  // a reset stream starts afresh
      batch.push_back([self, sids] {
        for (uint16_t sid : sids) self->peerClosedStream(sid);
      });
      break;
    }
    default:
      break;
  }
}

void SctpTransport::peerClosedStream(uint16_t sid) {
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(sid);
    if (it == channels_.end()) return;
    ch = it->second;
    channels_.erase(it);
  }
  // The peer closed its side; close ours as well.
  bool oursOpen;
  {
    std::lock_guard chl(ch->mu_);
    oursOpen = !ch->closing_;
    ch->closing_ = true;
  }
  if (oursOpen) ResetStream(sid);
  ch->deliverClose();
}

void SctpTransport::markUp() {
  std::vector<std::shared_ptr<DataChannel>> chans;
  {
    std::lock_guard lock(mu_);
    if (up_ || down_) return;
    up_ = true;
    for (auto& [id, ch] : channels_) chans.push_back(ch);
  }
  for (auto& ch : chans) ch->deliverOpen();
  if (cb_.OnUp) cb_.OnUp();
  flush();
}

void SctpTransport::markDown() {
  std::vector<std::shared_ptr<DataChannel>> chans;
  {
    std::lock_guard lock(mu_);
    if (down_) return;
    down_ = true;
    for (auto& [id, ch] : channels_) chans.push_back(ch);
    channels_.clear();
  }
  {
    std::lock_guard sendLock(sendMu_);
    queues_.clear();
  }
  for (auto& ch : chans) ch->deliverClose();
  if (cb_.OnDown) cb_.OnDown();
}

base::Status SctpTransport::Enqueue(const std::shared_ptr<DataChannel>& ch, uint32_t ppid,
                                    std::string data) {
  {
    std::lock_guard lock(mu_);
    if (down_) return base::Fail("rtc: connection is closed", base::ErrorKind::kClosed);
  }
  size_t counted = (ppid == kPpidEmptyText || ppid == kPpidEmptyBinary) ? 0 : data.size();
  ch->addBuffered(counted);
  {
    std::lock_guard sendLock(sendMu_);
    queues_[ch->ID()].push_back(Pending{ch, ppid, std::move(data)});
  }
  flush();
  return base::Ok();
}

void SctpTransport::flush() {
  // Packets made here leave together once send_mu_ has been released.
  OutputBatch batch;
  std::vector<std::shared_ptr<DataChannel>> low, drainedClosing;
  bool sent = false;
  {
    std::lock_guard sendLock(sendMu_);
    bool up;
    {
      std::lock_guard lock(mu_);
      up = up_ && !down_;
    }
    if (!sock_ || !up) return;
    blocked_ = false;
    while (!blocked_) {
      // Round-robin over the streams with queued messages, one message each; a
      // message that went out in part keeps its stream first.
      bool sentAny = false;
      auto it = queues_.lower_bound(nextStream_);
      for (size_t visited = 0, total = queues_.size(); visited < total && !blocked_; visited++) {
        if (it == queues_.end()) it = queues_.begin();
        if (it == queues_.end()) break;
        auto& q = it->second;
        if (q.empty()) {
          it = queues_.erase(it);
          continue;
        }
        Pending& m = q.front();
        struct sctp_sndinfo info = {};
        info.snd_sid = it->first;
        info.snd_flags = SCTP_EOR;
        info.snd_ppid = htonl(m.Ppid);
        size_t left = m.Data.size() - m.Offset;
        ssize_t n = usrsctp_sendv(sock_, m.Data.data() + m.Offset, left, nullptr, 0, &info,
                                  sizeof info, SCTP_SENDV_SNDINFO, 0);
        if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) n = 0;
        if (n < 0) {
          // The message cannot be sent (the stream or association is gone): drop it.
          left = 0;
          m.Offset = m.Data.size();
        } else {
          m.Offset += static_cast<size_t>(n);
        }
        if (m.Offset < m.Data.size()) {
          blocked_ = true;
          nextStream_ = it->first;
          break;
        }
        sentAny = true;
        if (m.Channel) {
          size_t counted =
              (m.Ppid == kPpidEmptyText || m.Ppid == kPpidEmptyBinary) ? 0 : m.Data.size();
          if (m.Channel->subBuffered(counted)) low.push_back(m.Channel);
          if (q.size() == 1) {
            std::lock_guard chl(m.Channel->mu_);
            if (m.Channel->closing_ && !m.Channel->closed_) drainedClosing.push_back(m.Channel);
          }
        }
        q.pop_front();
        nextStream_ = static_cast<uint16_t>(it->first + 1);
        ++it;
      }
      if (!sentAny) break;
      sent = true;
    }
  }
  if (sent) SctpGlobal::Get().Timers.Busy();
  for (auto& ch : low) {
    serial_->Post([ch] { ch->deliverBufferedLow(); });
  }
  for (auto& ch : drainedClosing) ResetStream(ch->ID());
}

bool SctpTransport::moving() {
  std::lock_guard sendLock(sendMu_);
  for (auto& [sid, q] : queues_) {
    if (!q.empty()) return true;
  }
  if (!sock_) return false;
  struct sctp_status st = {};
  socklen_t len = sizeof st;
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return false;
  return st.sstat_unackdata > 0 || st.sstat_penddata > 0;
}

void SctpTransport::ResetStream(uint16_t sid) {
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard sendLock(sendMu_);
    if (sock_) {
      size_t size = sizeof(struct sctp_reset_streams) + sizeof(uint16_t);
      std::vector<uint8_t> buf(size);
      auto* rs = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
      rs->srs_assoc_id = SCTP_ALL_ASSOC;
      rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
      rs->srs_number_streams = 1;
      rs->srs_stream_list[0] = sid;
      usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs, static_cast<socklen_t>(size));
      SctpGlobal::Get().Timers.Busy();  // the request is resent on a timer when lost
    }
    queues_.erase(sid);
  }
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(sid);
    if (it != channels_.end()) {
      ch = it->second;
      channels_.erase(it);
    }
  }
  if (ch) serial_->Post([ch] { ch->deliverClose(); });
}

void SctpTransport::Close() {
  struct socket* s;
  {
    std::lock_guard sendLock(sendMu_);
    s = sock_;
    sock_ = nullptr;
    queues_.clear();
  }
  // On the loop thread, apart from a drain; waited for, so that the abort has
  // left before the caller closes DTLS.
  if (s) {
    SctpGlobal::Get().Timers.Busy();  // the stack frees the association on short timers
    EventLoop::Get().Run([s] {
      usrsctp_shutdown(s, SHUT_RDWR);
      usrsctp_close(s);
    });
  }
  auto self = shared_from_this();
  if (serial_->OnSerialThread() || !serial_->Post([self] { self->markDown(); })) markDown();
}

}  // namespace veltrane::rtc

namespace veltrane::rtc {

namespace {

// The search's timer: a loop source that runs when the search next has something
// to do (a probe's wait ending, the next confirmation), not at a fixed rate, so an
// idle connection wakes up every 30 s for it and no more often.
struct PathMtuTimer {
  std::weak_ptr<SctpTransport> Transport;
  GSource* Source = nullptr;
};

gboolean DispatchReady(GSource*, GSourceFunc fn, gpointer data) {
  return fn(data);
}
GSourceFuncs kReadyTimeFuncs = {nullptr, nullptr, DispatchReady, nullptr, nullptr, nullptr};

void ArmAt(GSource* source, base::TimePoint due) {
  using namespace std::chrono;
  const auto wait = std::clamp(duration_cast<microseconds>(due - base::Clock::now()),
                               microseconds(kPathMtuTickMs * 1000),
                               duration_cast<microseconds>(PathMtuSearch::kConfirmEvery));
  g_source_set_ready_time(source, g_get_monotonic_time() + wait.count());
}

}  // namespace

void SctpTransport::StartPathMtuSearch() {
  std::lock_guard lock(pmtuMu_);
  if (pmtu_) return;
  pmtu_.emplace(base::Clock::now());
  GSource* timer = g_source_new(&kReadyTimeFuncs, sizeof(GSource));
  auto* data = new PathMtuTimer{weak_from_this(), timer};
  g_source_set_callback(
      timer,
      [](gpointer p) -> gboolean {
        auto* d = static_cast<PathMtuTimer*>(p);
        auto t = d->Transport.lock();
        if (!t) return G_SOURCE_REMOVE;
        ArmAt(d->Source, t->pathMtuTick());
        return G_SOURCE_CONTINUE;
      },
      data, [](gpointer p) { delete static_cast<PathMtuTimer*>(p); });
  g_source_set_ready_time(timer, 0);  // the first probe at once
  g_source_attach(timer, EventLoop::Get().Context());
  pmtuTimer_ = timer;
}

void SctpTransport::StopPathMtuSearch() {
  GSource* timer;
  bool was;
  {
    std::lock_guard lock(pmtuMu_);
    timer = static_cast<GSource*>(pmtuTimer_);
    pmtuTimer_ = nullptr;
    was = pmtu_.has_value();
    pmtu_.reset();
    awaitingEcho_ = false;
  }
  if (timer) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  if (was) setPathMtu(kBasePathMtu);
}

base::TimePoint SctpTransport::pathMtuTick() {
  const uint32_t tag = peerTag_.load(std::memory_order_relaxed);
  const auto now = base::Clock::now();
  std::optional<PathMtuSearch::Probe> probe;
  size_t before = 0, after = 0;
  base::TimePoint due;
  {
    std::lock_guard lock(pmtuMu_);
    if (!pmtu_) return now + PathMtuSearch::kConfirmEvery;
    if (tag == 0) return now;  // not yet: the association's first packets give the tag
    before = pmtu_->Mtu();
    probe = pmtu_->Tick(now);
    after = pmtu_->Mtu();
    due = pmtu_->Due();
  }
  if (after != before) setPathMtu(after);
  if (probe && cb_.Output) {
    awaitingEcho_ = true;
    auto packet =
        SctpProbePacket(static_cast<uint16_t>(localPort_), static_cast<uint16_t>(remotePort_), tag,
                        probe->Size + kCommonHeader, probe->Nonce);
    cb_.Output(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
  }
  return due;
}

void SctpTransport::takeProbeEcho(const uint8_t* data, size_t len) {
  auto echo = ParseProbeEcho(data, len);
  if (!echo) return;
  echo->Size -= kCommonHeader;
  size_t mtu = 0;
  {
    std::lock_guard lock(pmtuMu_);
    if (!pmtu_ || !pmtu_->Acked(*echo, base::Clock::now())) return;
    awaitingEcho_ = false;
    mtu = pmtu_->Mtu();
  }
  setPathMtu(mtu);
  (void)pathMtuTick();  // the next size at once: the search takes a few round trips
}

void SctpTransport::setPathMtu(size_t mtu) {
  std::lock_guard sendLock(sendMu_);
  if (!sock_ || pathMtu_ == mtu) return;
  // The stack never raises an association's fragmentation point, so chunks stay
  // at the size they were cut to for the base size; a larger size lets more of
  // them travel in one packet. Going back down is safe for the same reason: no
  // chunk already made is larger than a base-size packet.
  struct sctp_paddrparams pp = {};
  reinterpret_cast<struct sockaddr_conn*>(&pp.spp_address)->sconn_family = AF_CONN;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = static_cast<uint32_t>(mtu);
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp) == 0) {
    pathMtu_ = mtu;
  }
}

}  // namespace veltrane::rtc
