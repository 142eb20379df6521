#include "netcheck/stun_socket.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "netcheck/host_port.h"
#include "netcheck/stun.h"

namespace veltrane::netcheck {
namespace {

constexpr int kAttempts = 2;
constexpr auto kAttemptWait = std::chrono::milliseconds(1500);
constexpr size_t kMaxPacket = 1500;

// An eventfd that the context's cancel callback makes readable, so that a wait in
// poll ends at once. Shared with the callback: the context runs callbacks outside
// its lock, so one may still run after the registration is gone, and must not
// write to a descriptor number that was closed and reused meanwhile.
class Waker {
 public:
  static base::Result<std::shared_ptr<Waker>> Make() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return base::FailErrno("netcheck: eventfd", errno);
    return std::make_shared<Waker>(fd);
  }
  explicit Waker(int fd) : fd_(fd) {}
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() { ::close(fd_); }
  int Fd() const { return fd_; }
  void Wake() {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_addr.s_addr == b.sin_addr.s_addr &&
         a.sin_port == b.sin_port;
}

bool IsInvalidName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kTld = "invalid";
  if (host.size() < kTld.size()) return false;
  std::string_view tail = host.substr(host.size() - kTld.size());
  bool same = std::equal(tail.begin(), tail.end(), kTld.begin(),
                         [](char a, char b) { return (a | 0x20) == b; });
  return same && (host.size() == kTld.size() || host[host.size() - kTld.size() - 1] == '.');
}

// Waits until deadline for the answer to the request id from server. nullopt when
// the deadline passes; an error when the context ends, the socket fails or the
// answer carries no usable address.
base::Result<std::optional<std::string>> AwaitAnswer(int fd, const base::Ctx& ctx,
                                                     const Waker& wake, const sockaddr_in& server,
                                                     const TransactionID& id,
                                                     base::TimePoint deadline) {
  std::array<uint8_t, kMaxPacket> buf;
  for (;;) {
    auto left = deadline - base::Clock::now();
    if (left <= base::Duration::zero()) return std::nullopt;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(ms));
    if (n < 0 && errno != EINTR) return base::FailErrno("netcheck: poll", errno);
    if (n <= 0) continue;
    if (fds[1].revents != 0) return base::Fail(ctx->Err());
    if (fds[0].revents == 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
      // A refused earlier datagram (ICMP) is reported once; it says nothing here.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
      return base::FailErrno("netcheck: receive", errno);
    }
    if (fromLen != sizeof from || !SameEndpoint(from, server)) continue;
    auto msg = DecodeStun(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)));
    if (!msg || msg->Transaction != id) continue;
    if (msg->Type != kStunBindingSuccess && msg->Type != kStunBindingError) continue;
    auto mapped = XorMappedAddress(*msg);
    if (!mapped) return base::Fail(mapped.error());
    return std::optional<std::string>(std::move(*mapped));
  }
}

}  // namespace

base::Result<StunSocket> StunSocket::Open() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return base::FailErrno("netcheck: socket", errno);
  StunSocket s(fd);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return base::FailErrno("netcheck: bind", errno);
  return s;
}

StunSocket::StunSocket(StunSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

StunSocket& StunSocket::operator=(StunSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

StunSocket::~StunSocket() {
  close();
}

void StunSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint16_t StunSocket::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

base::Result<std::string> StunSocket::Ask(const base::Ctx& ctx, const sockaddr_in& server) {
  auto wake = Waker::Make();
  if (!wake) return base::Fail(wake.error());
  auto registration = ctx->OnCancel([w = *wake] { w->Wake(); });
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    TransactionID id = NewTransactionID();
    auto request = EncodeBindingRequest(id);
    if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                 sizeof server) < 0)
      return base::FailErrno("netcheck: send", errno);
    auto answer = AwaitAnswer(fd_, ctx, **wake, server, id, base::Clock::now() + kAttemptWait);
    if (!answer) return base::Fail(answer.error());
    if (*answer) return std::move(**answer);
  }
  return base::Fail("no answer");
}

base::Result<sockaddr_in> ResolveUDP4(const std::string& target) {
  auto hp = SplitHostPort(target);
  if (!hp) return base::Fail(hp.error());
  auto fail = [&](std::string why) {
    return base::Fail("netcheck: resolve " + target + ": " + why, base::ErrorKind::kNotFound);
  };
  if (hp->Host.empty()) return fail("no host");
  if (hp->Host.find(':') != std::string::npos) return fail("not an IPv4 host");
  if (IsInvalidName(hp->Host)) return fail("reserved name");
  if (hp->Port.empty()) return fail("no port");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  bool numeric =
      std::all_of(hp->Port.begin(), hp->Port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    if (hp->Port.size() > 5 || std::stoul(hp->Port) > 65535) return fail("port out of range");
    hints.ai_flags |= AI_NUMERICSERV;
  }
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(hp->Host.c_str(), hp->Port.c_str(), &hints, &found);
  if (rc != 0) return fail(::gai_strerror(rc));
  sockaddr_in out{};
  bool ok = found != nullptr && found->ai_addrlen == sizeof out;
  if (ok)
    std::copy_n(reinterpret_cast<const uint8_t*>(found->ai_addr), sizeof out,
                reinterpret_cast<uint8_t*>(&out));
  ::freeaddrinfo(found);
  if (!ok) return fail("no IPv4 address");
  return out;
}

}  // namespace veltrane::netcheck
