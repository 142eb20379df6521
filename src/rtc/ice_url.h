// Reading STUN and TURN server URLs ("stun:host:port",
// "turn:host:port?transport=tcp"). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::rtc {

struct IceUrl {
  std::string Scheme;     // "stun", "stuns", "turn" or "turns"
  std::string Host;       // name or address, without brackets
  int Port = 0;           // the scheme's default when the URL names none
  std::string Transport;  // "udp" or "tcp" (TURN only; default "udp", "tcp" for turns)
};

base::Result<IceUrl> ParseIceUrl(std::string_view url);

// The host's first IPv4 address (or IPv6 when it has none) as text.
base::Result<std::string> ResolveHost(const std::string& host);

}  // namespace veltrane::rtc
