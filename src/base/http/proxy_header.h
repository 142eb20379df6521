// The PROXY protocol header (versions 1 and 2) that a load balancer in TCP mode, or
// one told to (HAProxy's "send-proxy"), sends at the start of a connection to name
// the client it came from. Only headers from trusted proxies are read (see
// forwarded.h); this parser only takes the bytes apart. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane::base::http {

// A version 1 header is one line of at most 107 bytes, its end included.
inline constexpr size_t kMaxProxyV1 = 107;
// A version 2 header is 16 bytes and its addresses and extensions; more is refused
// (the addresses need 216 at most; the rest is room for a proxy's extensions).
inline constexpr size_t kMaxProxyV2 = 16 + 1024;

enum class ProxyState {
  kNone,        // the bytes do not start with a PROXY header
  kIncomplete,  // they start like one: read more (up to Need bytes in all)
  kDone,        // a whole header of Length bytes
  kBad,         // a malformed header; Error says what is wrong
};

struct ProxyHeader {
  ProxyState State = ProxyState::kNone;
  size_t Length = 0;   // kDone: the header's bytes, which the application data follows
  size_t Need = 0;     // kIncomplete: bytes to have before asking again
  std::string Source;  // kDone: the client's IP address; "" when the header names
                       // none (LOCAL, UNKNOWN, other families): the socket's address stands
  std::string Error;   // kBad
};

// Parses the start of a connection's bytes.
ProxyHeader ParseProxyHeader(std::string_view data);

}  // namespace veltrane::base::http
