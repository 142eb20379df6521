#include "base/http/proxy_header.h"

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

namespace veltrane::base::http {

namespace {

constexpr std::string_view kV1Start = "PROXY ";
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

ProxyHeader Bad(std::string error) {
  ProxyHeader h;
  h.State = ProxyState::kBad;
  h.Error = std::move(error);
  return h;
}

ProxyHeader More(size_t need) {
  ProxyHeader h;
  h.State = ProxyState::kIncomplete;
  h.Need = need;
  return h;
}

ProxyHeader Done(size_t length, std::string source) {
  ProxyHeader h;
  h.State = ProxyState::kDone;
  h.Length = length;
  h.Source = std::move(source);
  return h;
}

// The address of family af in its text form; IPv4-mapped IPv6 as IPv4, as the server
// names socket addresses.
std::string AddressText(int af, const void* bytes) {
  char buf[INET6_ADDRSTRLEN];
  if (af == AF_INET6) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(b, b + 12, kMapped)) return AddressText(AF_INET, b + 12);
  }
  return inet_ntop(af, bytes, buf, sizeof buf) ? buf : "";
}

// An address of family af written as text, normalised; "" when it is none.
std::string ParseAddress(int af, std::string_view text) {
  unsigned char bytes[16];
  std::string s(text);
  if (inet_pton(af, s.c_str(), bytes) != 1) return "";
  return AddressText(af, bytes);
}

bool ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v <= 65535;
}

std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t sp = line.find(' ', at);
    out.push_back(line.substr(at, sp == std::string_view::npos ? sp : sp - at));
    if (sp == std::string_view::npos) return out;
    at = sp + 1;
  }
}

// "PROXY TCP4 SRC DST SPORT DPORT\r\n", "PROXY TCP6 ...", "PROXY UNKNOWN ...\r\n".
ProxyHeader ParseV1(std::string_view data) {
  size_t end = data.substr(0, kMaxProxyV1).find("\r\n");
  if (end == std::string_view::npos) {
    if (data.size() >= kMaxProxyV1) return Bad("PROXY v1 header too long");
    return More(data.size() + 1);
  }
  std::string_view line = data.substr(0, end);
  for (char c : line) {
    if (c < 0x20 || c > 0x7e) return Bad("PROXY v1 header with a control character");
  }
  auto f = Split(line);
  size_t length = end + 2;
  if (f.size() >= 2 && f[1] == "UNKNOWN") return Done(length, "");
  if (f.size() != 6 || (f[1] != "TCP4" && f[1] != "TCP6")) return Bad("malformed PROXY v1 header");
  int af = f[1] == "TCP4" ? AF_INET : AF_INET6;
  std::string source = ParseAddress(af, f[2]);
  if (source.empty() || ParseAddress(af, f[3]).empty()) {
    return Bad("PROXY v1 header with a bad address");
  }
  if (!ParsePort(f[4]) || !ParsePort(f[5])) return Bad("PROXY v1 header with a bad port");
  return Done(length, source);
}

ProxyHeader ParseV2(std::string_view data) {
  if (data.size() < 16) return More(16);
  auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  if (byte(12) >> 4 != 2) return Bad("PROXY v2 header of an unknown version");
  unsigned command = byte(12) & 0xf;
  if (command > 1) return Bad("PROXY v2 header with an unknown command");
  unsigned family = byte(13) >> 4, transport = byte(13) & 0xf;
  if (family > 3 || transport > 2) return Bad("PROXY v2 header with an unknown address family");
  size_t length = 16 + (static_cast<size_t>(byte(14)) << 8 | byte(15));
  if (length > kMaxProxyV2) return Bad("PROXY v2 header too long");
  if (data.size() < length) return More(length);
  // LOCAL: the proxy's own connection (a health check); its address stands.
  if (command == 0) return Done(length, "");
  if (family == 1) {
    if (length < 16 + 12) return Bad("PROXY v2 header too short for its addresses");
    return Done(length, AddressText(AF_INET, data.data() + 16));
  }
  if (family == 2) {
    if (length < 16 + 36) return Bad("PROXY v2 header too short for its addresses");
    return Done(length, AddressText(AF_INET6, data.data() + 16));
  }
  // Unspecified or a local socket: nothing to go by but the connection itself.
  return Done(length, "");
}

}  // namespace

ProxyHeader ParseProxyHeader(std::string_view data) {
  size_t n = std::min(data.size(), kV1Start.size());
  if (data.substr(0, n) == kV1Start.substr(0, n)) {
    return data.size() < kV1Start.size() ? More(kV1Start.size()) : ParseV1(data);
  }
  n = std::min(data.size(), kV2Signature.size());
  if (n > 0 && data.substr(0, n) == kV2Signature.substr(0, n)) return ParseV2(data);
  return ProxyHeader{};
}

}  // namespace veltrane::base::http
