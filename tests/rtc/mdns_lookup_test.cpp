// Lookups of browsers' ".local" names against a responder on a link of the test's
// own: the test runs itself again in a network namespace of its own (root only)
// with one veth pair, so that no question leaves it.
#include "rtc/mdns_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "rtc/event_loop.h"
#include "rtc/mdns.h"
#include "support/process.h"

namespace veltrane::rtc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInside = "VELTRANE_MDNS_NETNS";
constexpr const char* kLink = "vt-m";

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

std::string BrowserName(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x.local", i, i);
  return buf;
}

std::string AddressOf(int i) {
  return "198.18.0." + std::to_string(10 + i);
}

// Answers A questions for BrowserName(i) with AddressOf(i): by unicast to the
// asking port for even i, by multicast to the group (as browsers do) for odd i.
class Responder {
 public:
  Responder() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMdnsPort);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ip_mreqn m = {};
    inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    m.imr_ifindex = static_cast<int>(if_nametoindex(kLink));
    ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool Ok() const { return ok_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_in from = {};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12 || (buf[2] & 0x80)) continue;  // not a question
      std::string name;
      size_t at = 12;
      while (at < static_cast<size_t>(n) && buf[at] != 0) {
        size_t l = buf[at];
        if (at + 1 + l > static_cast<size_t>(n)) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(buf + at + 1), l);
        at += 1 + l;
      }
      if (at + 3 > static_cast<size_t>(n) || buf[at + 1] != 0 || buf[at + 2] != kMdnsTypeA)
        continue;
      int i = -1;
      for (int k = 0; k < 64 && i < 0; k++) {
        if (BrowserName(k) == name) i = k;
      }
      if (i < 0) continue;
      std::string r = {0, 0, '\x84', 0, 0, 0, 0, 1, 0, 0, 0, 0};
      r.append(reinterpret_cast<char*>(buf + 12), at + 1 - 12);  // the name as asked
      in_addr addr;
      inet_pton(AF_INET, AddressOf(i).c_str(), &addr);
      r += std::string("\x00\x01\x80\x01\x00\x00\x00\x78\x00\x04", 10);
      r.append(reinterpret_cast<char*>(&addr), 4);
      sockaddr_in to = from;
      if (i % 2) {
        to.sin_port = htons(kMdnsPort);
        inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
      }
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Forty lookups at once (more than the 32 that may ask at a time) share one set of
// sockets, each gets its own answer, and the sockets close with the last lookup.
TEST(MdnsLookup, ManyLookupsShareOneSetOfSockets) {
  if (!std::getenv(kInside)) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string setup = std::string("ip link set lo up && ip link add ") + kLink +
                        " type veth peer name vt-n && ip link set " + kLink +
                        " up && ip link set vt-n up && ip addr add 198.18.0.1/24 dev " + kLink;
    std::string cmd =
        std::string(kInside) + "=1 unshare --net -- sh -c '" + setup +
        " && exec \"$0\" --gtest_filter=MdnsLookup.ManyLookupsShareOneSetOfSockets' " + self;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    return;
  }
  auto& loop = EventLoop::Get();
  Responder responder;
  ASSERT_TRUE(responder.Ok());
  const int before = OpenDescriptors();

  constexpr int kLookups = 40;
  std::vector<std::unique_ptr<MdnsLookup>> lookups(kLookups);
  std::mutex mu;
  std::map<int, std::vector<std::string>> got;
  int during = 0;
  loop.Run([&] {
    for (int i = 0; i < kLookups; i++) {
      lookups[i] = MdnsLookup::Start(BrowserName(i), 5s, [&, i](std::vector<std::string> a) {
        std::lock_guard lock(mu);
        got[i] = std::move(a);
      });
    }
    during = OpenDescriptors();
  });
  ASSERT_TRUE(testing::Eventually(
      [&] {
        std::lock_guard lock(mu);
        return got.size() == kLookups;
      },
      20s));
  EXPECT_LE(during - before, 4);
  for (int i = 0; i < kLookups; i++) {
    EXPECT_EQ(got[i], std::vector<std::string>{AddressOf(i)}) << i;
  }
  int after = 0;
  loop.Run([&] {
    lookups.clear();
    after = OpenDescriptors();
  });
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace veltrane::rtc
