// The summary of this computer's addresses: which addresses count and how they
// are written, and the whole summary against the kernel's own lists.
#include "netcheck/addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace veltrane::netcheck {
namespace {

sockaddr_storage Parse(const std::string& text) {
  sockaddr_storage s{};
  if (text.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &a->sin6_addr), 1) << text;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &a->sin_addr), 1) << text;
  }
  return s;
}

TEST(AddressesTest, Entry) {
  struct Case {
    const char* Addr;
    const char* Mask;  // nullptr: none given
    std::optional<std::string> Want;
  };
  const Case cases[] = {
      {"192.0.2.2", "255.255.255.0", "192.0.2.2/24"},
      {"10.1.2.3", "255.0.0.0", "10.1.2.3/8"},
      {"198.51.100.9", "255.255.255.255", "198.51.100.9/32"},
      {"198.51.100.9", nullptr, "198.51.100.9/32"},
      {"fd00::2", "ffff:ffff:ffff:ffff::", "fd00::2/64"},
      {"2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff80", "2001:db8::1/121"},
      {"2001:db8::1", nullptr, "2001:db8::1/128"},
      {"127.0.0.1", "255.0.0.0", std::nullopt},
      {"127.9.9.9", "255.0.0.0", std::nullopt},
      {"169.254.10.1", "255.255.0.0", std::nullopt},
      {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", std::nullopt},
      {"fe80::fc:ff:fe00:1", "ffff:ffff:ffff:ffff::", std::nullopt},
      {"febf::1", "ffff:ffff:ffff:ffff::", std::nullopt},
      {"fec0::1", "ffff:ffff:ffff:ffff::", "fec0::1/64"},  // just outside fe80::/10
      {"::ffff:127.0.0.1", nullptr, std::nullopt},
      {"::ffff:169.254.1.1", nullptr, std::nullopt},
      {"169.253.1.1", "255.255.0.0", "169.253.1.1/16"},
  };
  for (const Case& c : cases) {
    sockaddr_storage addr = Parse(c.Addr);
    std::optional<sockaddr_storage> mask;
    if (c.Mask) mask = Parse(c.Mask);
    auto got = AddressEntry(reinterpret_cast<const sockaddr*>(&addr),
                            mask ? reinterpret_cast<const sockaddr*>(&*mask) : nullptr);
    EXPECT_EQ(got, c.Want) << c.Addr;
  }
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_EQ(AddressEntry(reinterpret_cast<const sockaddr*>(&other), nullptr), std::nullopt);
  EXPECT_EQ(AddressEntry(nullptr, nullptr), std::nullopt);
}

// IPv4 addresses and masks by ioctl, IPv6 ones from /proc: the same kernel state
// as the summary reads, through other interfaces.
std::set<std::string> KernelAddresses() {
  std::set<std::string> out;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  char buf[16384];
  ifconf conf{};
  conf.ifc_len = sizeof buf;
  conf.ifc_buf = buf;
  if (fd >= 0 && ::ioctl(fd, SIOCGIFCONF, &conf) == 0) {
    for (int i = 0; i < conf.ifc_len / static_cast<int>(sizeof(ifreq)); i++) {
      ifreq req = conf.ifc_req[i];
      auto* a = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
      uint8_t first = static_cast<uint8_t>(ntohl(a->sin_addr.s_addr) >> 24);
      uint8_t second = static_cast<uint8_t>(ntohl(a->sin_addr.s_addr) >> 16);
      if (first == 127 || (first == 169 && second == 254)) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      if (::ioctl(fd, SIOCGIFNETMASK, &req) != 0) continue;
      uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(&req.ifr_netmask)->sin_addr.s_addr);
      out.insert(std::string(text) + "/" + std::to_string(__builtin_popcount(mask)));
    }
  }
  if (fd >= 0) ::close(fd);
  std::ifstream in("/proc/net/if_inet6");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hex, index, prefix, scope;
    fields >> hex >> index >> prefix >> scope;
    int sc = std::stoi(scope, nullptr, 16);
    if (sc == 0x10 || sc == 0x20) continue;  // host (loopback) and link scope
    in6_addr a{};
    for (int i = 0; i < 16; i++)
      a.s6_addr[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, text, sizeof text);
    out.insert(std::string(text) + "/" + std::to_string(std::stoi(prefix, nullptr, 16)));
  }
  return out;
}

TEST(AddressesTest, MatchesTheKernel) {
  std::string summary = Addresses();
  std::set<std::string> got;
  std::istringstream parts(summary);
  std::string part;
  while (std::getline(parts, part, ',')) {
    EXPECT_FALSE(part.empty()) << summary;
    EXPECT_TRUE(got.insert(part).second) << "twice: " << part;
  }
  EXPECT_EQ(got, KernelAddresses()) << summary;
  EXPECT_EQ(Addresses(), summary);  // stable while nothing changes
}

}  // namespace
}  // namespace veltrane::netcheck
