#include "netcheck/targets.h"

#include <algorithm>

#include "netcheck/host_port.h"

namespace veltrane::netcheck {
namespace {

constexpr std::string_view kScheme = "stun:";
constexpr std::string_view kDefaultPort = "3478";
constexpr std::string_view kFallbackPort = "53";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a URL's host may hold as they are (everything else must be escaped).
bool IsHostChar(unsigned char c) {
  return IsAlnum(c) || c >= 0x80 ||
         std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool IsUserinfoChar(unsigned char c) {
  return IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host with its escapes decoded. Escapes are only allowed for bytes outside
// ASCII and for "%25" (the "%" of an IPv6 zone), so that an escape cannot smuggle
// a character that changes how the host splits.
std::optional<std::string> UnescapeHost(std::string_view host) {
  std::string out;
  for (size_t i = 0; i < host.size(); i++) {
    unsigned char c = host[i];
    if (c != '%') {
      if (!IsHostChar(c)) return std::nullopt;
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= host.size()) return std::nullopt;
    int hi = HexValue(host[i + 1]), lo = HexValue(host[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    if (hi < 8 && host.substr(i, 3) != "%25") return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> UrlHost(std::string_view rest) {
  if (std::any_of(rest.begin(), rest.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return std::nullopt;
  std::string_view authority = rest.substr(0, rest.find('#'));
  authority = authority.substr(0, authority.find('?'));
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (!std::all_of(user.begin(), user.end(), [](unsigned char c) { return IsUserinfoChar(c); }))
      return std::nullopt;
    host = authority.substr(at + 1);
  }
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return UnescapeHost(host);
}

std::vector<std::string> Targets(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  auto add = [&out](std::string t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  };
  for (const std::string& url : urls) {
    if (!url.starts_with(kScheme)) continue;
    std::string_view rest = std::string_view(url).substr(kScheme.size());
    std::string text = UrlHost(rest).value_or(std::string(rest));
    std::string host, port;
    if (auto split = SplitHostPort(text)) {
      host = std::move(split->Host);
      port = std::move(split->Port);
    } else {
      host = std::move(text);
      port = kDefaultPort;
      // "[v6]" without a port: the brackets are written again by JoinHostPort.
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    }
    add(JoinHostPort(host, port));
    if (urls.size() == 1) add(JoinHostPort(host, kFallbackPort));
  }
  return out;
}

}  // namespace veltrane::netcheck
