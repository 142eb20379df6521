// SctpTransport: the SCTP association of one peer connection, carried in DTLS
// records, with its data channels and their send queues.
//
// Packets from the peer come in through Input (on the event loop thread); packets
// for the peer leave through the output callback (on whatever thread the SCTP stack
// sends from: the caller of a send, or the loop thread, where the stack's timers
// run too, see sctp_timers.h); those made while handling one input packet, one
// round of sends or one round of timers leave together, as an OutputBatch, when
// that returns. Messages are read on the loop thread and handed to the connection's
// Serial thread in batches, where every callback runs; when the Serial thread falls
// behind, reading stops and the SCTP window slows the sender, so memory stays
// bounded. So do the messages that arrive in pieces (see reassembly.h): a peer that
// makes us hold too much of them has its association aborted. Thread-safe; the lock
// order is send_mu_ -> (DTLS lock, then the outbox's, inside output).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/serial.h"
#include "rtc/data_channel.h"
#include "rtc/path_mtu.h"
#include "rtc/reassembly.h"

struct socket;

namespace veltrane::rtc {

// Largest message we accept; offered to peers in our descriptions.
inline constexpr uint64_t kLocalMaxMessageSize = 262144;

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  struct Callbacks {
    std::function<void(const uint8_t*, size_t)> Output;  // one SCTP packet for DTLS
    std::function<void()> OnUp;                          // association established
    std::function<void()> OnDown;                        // association lost or shut down
    std::function<void(std::shared_ptr<DataChannel>)> OnDataChannel;  // opened by the peer
  };

  static std::shared_ptr<SctpTransport> Create(std::shared_ptr<base::Serial> serial,
                                               Callbacks callbacks);
  ~SctpTransport();

  void SetRemote(int remotePort, uint64_t maxMessageSize);
  // Creates the association (both sides connect at once). Call once DTLS is up.
  base::Status Start();
  // One decrypted packet from the peer.
  void Input(const uint8_t* data, size_t len);
  // A run of decrypted packets that arrived together: what they set off (SACKs,
  // data the SACKs let out, messages to read) is done once, after the last.
  // packets(fn) calls fn for each packet.
  using PacketFn = std::function<void(const uint8_t*, size_t)>;
  void InputRun(const std::function<void(const PacketFn&)>& packets);
  // A channel negotiated out of band on a fixed stream id; opens with the association.
  std::shared_ptr<DataChannel> Channel(uint16_t id, const std::string& label);
  // Shuts the association down; channels close.
  void Close();

  uint64_t RemoteMaxMessageSize() const;

  // Larger packets between two of our own programs on a direct path: probes the
  // path (path_mtu.h) and lets SCTP put more chunks into one packet up to each
  // size that came back, checking the size in use every 30 s. Never for a peer
  // that did not ask for it as well. Any thread; the association must be up.
  void StartPathMtuSearch();
  // Back to 1,200-byte packets and no probing (the path changed or is relayed).
  void StopPathMtuSearch();
  // The stack's path MTU in use (its packets are up to 12 bytes longer).
  size_t PathMtu() const { return pathMtu_; }

  // Rounds of the stack's timers run so far in this process (see sctp_timers.h).
  static uint64_t TimerRounds();

  // Used by DataChannel.
  base::Status Enqueue(const std::shared_ptr<DataChannel>& ch, uint32_t ppid, std::string data);
  void ResetStream(uint16_t sid);

 private:
  explicit SctpTransport(std::shared_ptr<base::Serial> serial, Callbacks cb);
  friend struct SctpGlobal;
  void onUpcall();
  void afterInput();  // loop thread: the work that upcalls asked for
  void drain();       // loop thread: read messages, hand them over in batches
  bool drainBatch();  // one batch; true when more may wait in the socket
  bool pauseIfBehind();
  void abortAssociation(struct socket* s);  // loop thread: the peer broke the protocol
  void delivered(size_t bytes);             // serial thread
  void flush();                             // any thread
  bool moving();  // loop thread: messages wait in our queues, or data is unacknowledged
  using Batch = std::vector<std::function<void()>>;
  void handleNotification(const uint8_t* data, size_t len, Batch& batch);
  void handleMessage(uint16_t sid, uint32_t ppid, std::string data);
  void handleDcep(uint16_t sid, const std::string& data, Batch& batch);
  void peerClosedStream(uint16_t sid);
  void markUp();
  // Loop thread: sends what the search asks for now; when to come back.
  base::TimePoint pathMtuTick();
  void takeProbeEcho(const uint8_t* data, size_t len);  // loop thread
  void setPathMtu(size_t mtu);  // the stack's path MTU (its packets are 12 bytes longer)
  void markDown();
  std::shared_ptr<DataChannel> find(uint16_t sid);

  struct Pending {
    std::shared_ptr<DataChannel> Channel;
    uint32_t Ppid;
    std::string Data;
    size_t Offset = 0;
  };

  std::shared_ptr<base::Serial> serial_;
  Callbacks cb_;
  uintptr_t id_ = 0;
  struct socket* sock_ = nullptr;
  int localPort_ = 5000;
  int remotePort_ = 5000;
  std::atomic<uint64_t> remoteMax_ = 65536;
  std::atomic<bool> drainPending_{false};
  std::atomic<bool> flushPending_{false};
  std::atomic<bool> afterPosted_{false};
  std::atomic<size_t> delivering_{0};  // bytes posted to the event thread, not yet delivered
  std::atomic<bool> paused_{false};    // reading stopped until the event thread catches up

  mutable std::mutex mu_;  // channels, state
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
  bool up_ = false;
  bool down_ = false;
  Reassembly reassembly_;     // loop thread only: messages that arrive in pieces
  std::string notification_;  // loop thread only: reassembly of a notification

  // Path MTU search: pmtu_mu_ guards the search and its timer; it is never held
  // while sending or taking another lock.
  std::mutex pmtuMu_;
  std::optional<PathMtuSearch> pmtu_;
  void* pmtuTimer_ = nullptr;              // its GSource on the event loop
  std::atomic<bool> awaitingEcho_{false};  // a probe is out: incoming packets are looked at
  std::atomic<uint32_t> peerTag_{0};       // the peer's verification tag, from our packets
  std::atomic<size_t> pathMtu_{kBasePathMtu};

  std::mutex sendMu_;  // queues and the socket's send side
  std::map<uint16_t, std::deque<Pending>> queues_;
  uint16_t nextStream_ = 0;  // round-robin position
  bool blocked_ = false;     // the socket's buffer was full at the last try
};

}  // namespace veltrane::rtc
