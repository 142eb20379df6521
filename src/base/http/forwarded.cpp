#include "base/http/forwarded.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace veltrane::base::http {

namespace {

// ip as IPv6 bytes (IPv4 mapped); false when it is no address.
bool ToBytes(std::string_view ip, std::array<uint8_t, 16>& out) {
  std::string s(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out = {};
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, s.c_str(), out.data()) == 1;
}

bool IsV4(std::string_view ip) {
  return ip.find(':') == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The address of one X-Forwarded-For entry, normalised as the server names socket
// addresses; "" when it is none. "[V6]" is taken as V6.
std::string EntryAddress(std::string_view entry) {
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  std::array<uint8_t, 16> b;
  if (!ToBytes(entry, b)) return "";
  char buf[INET6_ADDRSTRLEN];
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b.begin(), b.begin() + 12, kMapped)) {
    return inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf) ? buf : "";
  }
  return inet_ntop(AF_INET6, b.data(), buf, sizeof buf) ? buf : "";
}

}  // namespace

bool IPPrefix::Contains(std::string_view ip) const {
  std::array<uint8_t, 16> b;
  if (!ToBytes(ip, b)) return false;
  int full = Bits / 8, rest = Bits % 8;
  if (std::memcmp(b.data(), Bytes.data(), static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (b[static_cast<size_t>(full)] & mask) == Bytes[static_cast<size_t>(full)];
}

Result<IPPrefix> ParsePrefix(std::string_view text) {
  std::string_view addr = text, bits;
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    bits = text.substr(slash + 1);
  }
  IPPrefix p;
  if (!ToBytes(addr, p.Bytes)) return Fail("not an address range: " + std::string(text));
  int max = IsV4(addr) ? 32 : 128;
  int n = max;
  if (slash != std::string_view::npos) {
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || n < 0 || n > max) {
      return Fail("not an address range: " + std::string(text));
    }
  }
  p.Bits = n + (128 - max);
  for (int i = p.Bits; i < 128; i++) {
    if (p.Bytes[static_cast<size_t>(i / 8)] & (0x80 >> (i % 8))) {
      return Fail("address range with bits set past its prefix: " + std::string(text));
    }
  }
  return p;
}

bool InAny(const std::vector<IPPrefix>& ranges, std::string_view ip) {
  for (const auto& r : ranges) {
    if (r.Contains(ip)) return true;
  }
  return false;
}

Result<std::string> ForwardedClient(std::string_view header, const std::vector<IPPrefix>& trusted) {
  std::string client;
  while (!Trim(header).empty()) {
    size_t comma = header.rfind(',');
    std::string_view entry =
        Trim(comma == std::string_view::npos ? header : header.substr(comma + 1));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(0, comma);
    client = EntryAddress(entry);
    if (client.empty()) {
      return Fail("X-Forwarded-For holds no address: " + std::string(entry.substr(0, 64)));
    }
    if (!InAny(trusted, client)) break;
  }
  return client;
}

}  // namespace veltrane::base::http
