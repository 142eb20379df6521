// Outbox: the DTLS datagrams of one connection on their way to the network.
//
// A datagram queued while an OutputBatch is open on the calling thread waits for
// the batch to end and leaves with the others; one queued outside a batch leaves
// at once. While the selected ICE pair is a direct UDP route, datagrams go
// straight onto its socket, a run of them per syscall (UDP segmentation offload
// where the kernel takes it, else sendmmsg); otherwise, and for relayed pairs,
// each goes through the ICE agent's send function.
//
// Thread-safe: one mutex guards the queue and the route and is held while
// sending, so datagrams leave in the order they were queued, and a route is never
// used after ClearRoute has returned. The agent send function is called with that
// mutex held and must not call back into the outbox.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace veltrane::rtc {

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  using SendFn = std::function<void(const uint8_t* data, size_t len)>;

  // agent_send: sends one datagram through the ICE agent.
  explicit Outbox(SendFn agentSend);

  // Queues one datagram; sends it now unless a batch is open on this thread.
  void Send(const uint8_t* data, size_t len);
  // Sends everything queued.
  void Flush();

  // Sends straight on the socket fd to addr from now on (the caller keeps fd
  // open until ClearRoute has returned).
  void SetRoute(int fd, const sockaddr_storage& addr, socklen_t addrLen);
  // Back to the agent's send function.
  void ClearRoute();
  // Sends what is queued, then drops every later datagram: the agent is going away.
  void Close();

 private:
  void flushLocked();
  void sendDirectLocked();
  bool sendSegmentsLocked(size_t first, size_t count, size_t segment);
  void sendEachLocked(size_t first, size_t count);

  SendFn agentSend_;
  std::mutex mu_;
  std::vector<uint8_t> bytes_;  // queued datagrams, end to end
  std::vector<size_t> ends_;    // where each ends in bytes_
  int fd_ = -1;
  sockaddr_storage addr_ = {};
  socklen_t addrLen_ = 0;
  bool segmentation_ = true;  // the kernel has not refused segmentation offload
  bool closed_ = false;
};

// Opens a batch on the calling thread for its lifetime: datagrams queued in it
// leave together when the outermost batch ends. Not copyable; nests.
class OutputBatch {
 public:
  OutputBatch();
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;
};

}  // namespace veltrane::rtc
