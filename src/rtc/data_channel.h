// DataChannel: one reliable, ordered message channel of a peer connection, on a
// fixed SCTP stream.
//
// Messages are text or binary. Send never blocks: a message is queued and the
// queue drains as the connection allows; BufferedAmount is what is still queued,
// and the low-threshold callback fires when it drops to the threshold or below.
// Callbacks run on the connection's event thread, one at a time and in order;
// they may call any method here. All methods are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::rtc {

class SctpTransport;

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  using MessageFn = std::function<void(std::string data, bool binary)>;

  DataChannel(std::weak_ptr<SctpTransport> transport, uint16_t id, std::string label);

  uint16_t ID() const { return id_; }
  const std::string& Label() const { return label_; }
  bool IsOpen() const;

  // Queue a message. Fails when the channel is not open, or the message is larger
  // than the peer accepts.
  base::Status SendText(std::string_view text);
  base::Status SendBinary(std::string_view data);

  size_t BufferedAmount() const;
  void SetBufferedAmountLowThreshold(size_t bytes);
  // The largest message the peer accepts (0: no limit).
  uint64_t MaxMessageSize() const;

  // Closes the channel (resets its stream); the close callback follows.
  void Close();

  void OnOpen(std::function<void()> fn);
  void OnClose(std::function<void()> fn);
  void OnMessage(MessageFn fn);
  void OnBufferedAmountLow(std::function<void()> fn);

 private:
  friend class SctpTransport;
  // Called by the transport on the event thread.
  void deliverOpen();
  void deliverClose();
  void deliverMessage(std::string data, bool binary);
  // Queue accounting; returns true when the low-threshold event is due.
  void addBuffered(size_t n);
  bool subBuffered(size_t n);
  void deliverBufferedLow();

  base::Status send(std::string_view data, bool binary);

  std::weak_ptr<SctpTransport> transport_;
  const uint16_t id_;
  const std::string label_;
  mutable std::mutex mu_;
  bool open_ = false;
  bool closed_ = false;
  bool closing_ = false;  // Close was called; the stream resets once the queue drains
  size_t buffered_ = 0;
  size_t lowThreshold_ = 0;
  std::function<void()> onOpen_, onClose_, onLow_;
  MessageFn onMessage_;
};

}  // namespace veltrane::rtc
