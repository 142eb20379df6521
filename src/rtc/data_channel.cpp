#include "rtc/data_channel.h"

#include "rtc/sctp_transport.h"

namespace veltrane::rtc {

namespace {
// Payload protocol identifiers of WebRTC data channels.
constexpr uint32_t kPpidText = 51, kPpidBinary = 53, kPpidEmptyText = 56, kPpidEmptyBinary = 57;
}  // namespace

DataChannel::DataChannel(std::weak_ptr<SctpTransport> transport, uint16_t id, std::string label)
    : transport_(std::move(transport)), id_(id), label_(std::move(label)) {}

bool DataChannel::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_ && !closed_ && !closing_;
}

base::Status DataChannel::SendText(std::string_view text) {
  return send(text, false);
}
base::Status DataChannel::SendBinary(std::string_view data) {
  return send(data, true);
}

base::Status DataChannel::send(std::string_view data, bool binary) {
  auto t = transport_.lock();
  if (!t || !IsOpen()) return base::Fail("rtc: data channel is not open", base::ErrorKind::kClosed);
  uint64_t max = t->RemoteMaxMessageSize();
  if (max != 0 && data.size() > max) {
    return base::Fail("rtc: message of " + std::to_string(data.size()) +
                      " bytes is larger than the peer accepts (" + std::to_string(max) + ")");
  }
  uint32_t ppid;
  std::string payload;
  if (data.empty()) {
    ppid = binary ? kPpidEmptyBinary : kPpidEmptyText;
    payload.assign(1, '\0');  // SCTP cannot carry an empty message
  } else {
    ppid = binary ? kPpidBinary : kPpidText;
    payload.assign(data);
  }
  return t->Enqueue(shared_from_this(), ppid, std::move(payload));
}

size_t DataChannel::BufferedAmount() const {
  std::lock_guard lock(mu_);
  return buffered_;
}

void DataChannel::SetBufferedAmountLowThreshold(size_t bytes) {
  std::lock_guard lock(mu_);
  lowThreshold_ = bytes;
}

uint64_t DataChannel::MaxMessageSize() const {
  auto t = transport_.lock();
  return t ? t->RemoteMaxMessageSize() : 0;
}

void DataChannel::Close() {
  bool resetNow = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || closing_) return;
    closing_ = true;
    resetNow = buffered_ == 0;
  }
  if (resetNow) {
    if (auto t = transport_.lock()) t->ResetStream(id_);
  }
}

void DataChannel::OnOpen(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onOpen_ = std::move(fn);
}
void DataChannel::OnClose(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(fn);
}
void DataChannel::OnMessage(MessageFn fn) {
  std::lock_guard lock(mu_);
  onMessage_ = std::move(fn);
}
void DataChannel::OnBufferedAmountLow(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onLow_ = std::move(fn);
}

void DataChannel::deliverOpen() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (open_ || closed_) return;
    open_ = true;
    fn = onOpen_;
  }
  if (fn) fn();
}

void DataChannel::deliverClose() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    fn = onClose_;
  }
  if (fn) fn();
}

void DataChannel::deliverMessage(std::string data, bool binary) {
  MessageFn fn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    fn = onMessage_;
  }
  if (fn) fn(std::move(data), binary);
}

void DataChannel::addBuffered(size_t n) {
  std::lock_guard lock(mu_);
  buffered_ += n;
}

bool DataChannel::subBuffered(size_t n) {
  std::lock_guard lock(mu_);
  size_t before = buffered_;
  buffered_ = n > buffered_ ? 0 : buffered_ - n;
  return before > lowThreshold_ && buffered_ <= lowThreshold_;
}

void DataChannel::deliverBufferedLow() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = onLow_;
  }
  if (fn) fn();
}

}  // namespace veltrane::rtc
