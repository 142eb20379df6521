#include "rtc/outbox.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace veltrane::rtc {

namespace {

// The kernel takes at most 64 segments and 64 KiB of UDP payload per send.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
// The largest datagram of an unprobed path: SCTP's base packet, its header and DTLS.
constexpr size_t kBaseDatagram = 1300;

// Per thread: how deep in batches it is, and the outboxes that waited for the end.
thread_local int batchDepth = 0;
thread_local std::vector<std::shared_ptr<Outbox>> batchOutboxes;

}  // namespace

OutputBatch::OutputBatch() {
  batchDepth++;
}

OutputBatch::~OutputBatch() {
  if (--batchDepth > 0) return;
  // Flushing only sends; with the depth back at 0, nothing new waits on this thread.
  std::vector<std::shared_ptr<Outbox>> outboxes;
  outboxes.swap(batchOutboxes);
  for (auto& o : outboxes) o->Flush();
  outboxes.clear();
  if (batchOutboxes.empty()) batchOutboxes.swap(outboxes);  // keep the capacity
}

Outbox::Outbox(SendFn agentSend) : agentSend_(std::move(agentSend)) {}

void Outbox::Send(const uint8_t* data, size_t len) {
  bool later = batchDepth > 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    bytes_.insert(bytes_.end(), data, data + len);
    ends_.push_back(bytes_.size());
    if (!later) {
      flushLocked();
      return;
    }
  }
  if (batchOutboxes.empty() || batchOutboxes.back().get() != this) {
    batchOutboxes.push_back(shared_from_this());
  }
}

void Outbox::Flush() {
  std::lock_guard lock(mu_);
  flushLocked();
}

void Outbox::SetRoute(int fd, const sockaddr_storage& addr, socklen_t addrLen) {
  std::lock_guard lock(mu_);
  flushLocked();
  fd_ = fd;
  addr_ = addr;
  addrLen_ = addrLen;
}

void Outbox::ClearRoute() {
  std::lock_guard lock(mu_);
  flushLocked();
  fd_ = -1;
}

void Outbox::Close() {
  std::lock_guard lock(mu_);
  flushLocked();
  closed_ = true;
  fd_ = -1;
}

void Outbox::flushLocked() {
  if (ends_.empty()) return;
  if (closed_) {
    bytes_.clear();
    ends_.clear();
    return;
  }
  if (fd_ >= 0) {
    sendDirectLocked();
  } else {
    size_t begin = 0;
    for (size_t end : ends_) {
      agentSend_(bytes_.data() + begin, end - begin);
      begin = end;
    }
  }
  bytes_.clear();
  ends_.clear();
}

void Outbox::sendDirectLocked() {
  // Runs of equal-sized datagrams (the last of a run may be shorter) leave as one
  // segmented send.
  size_t i = 0;
  while (i < ends_.size()) {
    size_t begin = i == 0 ? 0 : ends_[i - 1];
    size_t segment = ends_[i] - begin;
    size_t count = 1, total = segment;
    while (i + count < ends_.size() && count < kMaxSegments) {
      size_t len = ends_[i + count] - ends_[i + count - 1];
      if (len > segment || total + len > kMaxSegmentedBytes) break;
      count++;
      total += len;
      if (len < segment) break;
    }
    if (count == 1 || !segmentation_ || !sendSegmentsLocked(i, count, segment))
      sendEachLocked(i, count);
    i += count;
  }
}

bool Outbox::sendSegmentsLocked(size_t first, size_t count, size_t segment) {
  size_t begin = first == 0 ? 0 : ends_[first - 1];
  iovec iov = {bytes_.data() + begin, ends_[first + count - 1] - begin};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg = {};
  msg.msg_name = &addr_;
  msg.msg_namelen = addrLen_;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  auto size = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  if (sendmsg(fd_, &msg, MSG_DONTWAIT) >= 0) return true;
  // A full socket buffer drops the datagrams, as the agent would; SCTP resends.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return true;
  // Segments larger than the route's MTU (a path MTU probe at the head of a run)
  // are refused as a whole: this run goes one datagram at a time, and the probe
  // alone is lost, as it should be.
  if ((errno == EINVAL || errno == EMSGSIZE) && segment > kBaseDatagram) return false;
  // A kernel or route without segmentation offload: one datagram at a time from now on.
  if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
    segmentation_ = false;
    return false;
  }
  return true;  // unreachable and the like: lost, as a single datagram would be
}

void Outbox::sendEachLocked(size_t first, size_t count) {
  mmsghdr msgs[kMaxSegments];
  iovec iovs[kMaxSegments];
  size_t done = 0;
  while (done < count) {
    size_t n = std::min(count - done, kMaxSegments);
    for (size_t k = 0; k < n; k++) {
      size_t idx = first + done + k;
      size_t begin = idx == 0 ? 0 : ends_[idx - 1];
      iovs[k] = {bytes_.data() + begin, ends_[idx] - begin};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = &addr_;
      msgs[k].msg_hdr.msg_namelen = addrLen_;
      msgs[k].msg_hdr.msg_iov = &iovs[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
    // A datagram that fails is lost (SCTP resends it); go on after it.
    done += sent > 0 ? static_cast<size_t>(sent) : 1;
  }
}

}  // namespace veltrane::rtc
