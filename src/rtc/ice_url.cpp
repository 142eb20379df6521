#include "rtc/ice_url.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

namespace veltrane::rtc {

base::Result<IceUrl> ParseIceUrl(std::string_view url) {
  auto bad = [&] {
    return base::Fail("rtc: malformed ICE server URL \"" + std::string(url) + "\"");
  };
  IceUrl out;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return bad();
  out.Scheme = std::string(url.substr(0, colon));
  if (out.Scheme != "stun" && out.Scheme != "stuns" && out.Scheme != "turn" &&
      out.Scheme != "turns") {
    return bad();
  }
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  std::string_view portText;
  if (!rest.empty() && rest[0] == '[') {
    auto end = rest.find(']');
    if (end == std::string_view::npos) return bad();
    out.Host = std::string(rest.substr(1, end - 1));
    rest = rest.substr(end + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return bad();
      portText = rest.substr(1);
    }
  } else {
    auto c = rest.rfind(':');
    if (c != std::string_view::npos) {
      out.Host = std::string(rest.substr(0, c));
      portText = rest.substr(c + 1);
    } else {
      out.Host = std::string(rest);
    }
  }
  if (out.Host.empty() || out.Host.size() > 253) return bad();
  // No host name or address holds brackets, spaces or control characters; such a
  // host could not be written back into a URL that reads the same.
  for (unsigned char c : out.Host) {
    if (c <= ' ' || c == 0x7f || c == '[' || c == ']') return bad();
  }
  bool secure = out.Scheme == "stuns" || out.Scheme == "turns";
  out.Port = secure ? 5349 : 3478;
  if (!portText.empty()) {
    int p = 0;
    for (char c : portText) {
      if (c < '0' || c > '9' || p > 65535) return bad();
      p = p * 10 + (c - '0');
    }
    if (p <= 0 || p > 65535) return bad();
    out.Port = p;
  }
  out.Transport = out.Scheme == "turns" ? "tcp" : "udp";
  if (!query.empty()) {
    if (query == "transport=udp") {
      out.Transport = "udp";
    } else if (query == "transport=tcp") {
      out.Transport = "tcp";
    } else {
      return bad();
    }
  }
  return out;
}

base::Result<std::string> ResolveHost(const std::string& host) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail("rtc: cannot resolve " + host + ": " + gai_strerror(rc));
  std::string v4, v6;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET && v4.empty()) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      v4 = buf;
    } else if (ai->ai_family == AF_INET6 && v6.empty()) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                sizeof buf);
      v6 = buf;
    }
  }
  ::freeaddrinfo(res);
  if (!v4.empty()) return v4;
  if (!v6.empty()) return v6;
  return base::Fail("rtc: no address for " + host);
}

}  // namespace veltrane::rtc
