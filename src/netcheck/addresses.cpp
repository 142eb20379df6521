#include "netcheck/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace veltrane::netcheck {
namespace {

bool SkipIPv4(const uint8_t* a) {
  return a[0] == 127 || (a[0] == 169 && a[1] == 254);  // loopback, link-local
}

bool SkipIPv6(const uint8_t* a) {
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kLoopback, 16) == 0) return true;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // fe80::/10
  // An IPv4 address written as IPv6 is judged as the IPv4 address it is.
  return std::memcmp(a, kMapped, 12) == 0 && SkipIPv4(a + 12);
}

int PrefixLength(const uint8_t* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; i++) bits += std::popcount(mask[i]);
  return bits;
}

}  // namespace

std::optional<std::string> AddressEntry(const sockaddr* addr, const sockaddr* netmask) {
  if (addr == nullptr) return std::nullopt;
  const uint8_t* bytes;
  const uint8_t* mask = nullptr;
  size_t len;
  if (addr->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
    if (netmask != nullptr && netmask->sa_family == AF_INET)
      mask = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr);
    len = 4;
    if (SkipIPv4(bytes)) return std::nullopt;
  } else if (addr->sa_family == AF_INET6) {
    bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    if (netmask != nullptr && netmask->sa_family == AF_INET6)
      mask = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr);
    len = 16;
    if (SkipIPv6(bytes)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(addr->sa_family, bytes, text, sizeof text) == nullptr) return std::nullopt;
  int bits = mask != nullptr ? PrefixLength(mask, len) : static_cast<int>(len * 8);
  return std::string(text) + "/" + std::to_string(bits);
}

std::string Addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    auto entry = AddressEntry(i->ifa_addr, i->ifa_netmask);
    if (!entry) continue;
    if (!out.empty()) out += ",";
    out += *entry;
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace veltrane::netcheck
