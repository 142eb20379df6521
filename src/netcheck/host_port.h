// Host and port text: "host:port", with an IPv6 address written in brackets.
//
// The network check names its STUN servers and the addresses they report in this
// form; splitting follows the usual rules for such text (a bracketed IPv6 host,
// no stray brackets, no colon in an unbracketed host), so that a name taken from
// an ICE URL and one written by hand come out the same.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::netcheck {

struct HostPort {
  std::string Host;  // without brackets
  std::string Port;  // as written; may be empty ("host:")
};

// host + ":" + port, or "[" + host + "]:" + port when the host holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Splits "host:port" or "[host]:port". Fails (kInvalid) when there is no port
// separator, when an unbracketed host holds a colon, or on misplaced brackets.
base::Result<HostPort> SplitHostPort(std::string_view text);

}  // namespace veltrane::netcheck
