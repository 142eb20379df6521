// The client behind a trusted reverse proxy: address ranges ("192.0.2.0/24",
// "::1/128") and the client named in an X-Forwarded-For header that such proxies
// append to. Pure; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::base::http {

// An IPv4 or IPv6 address range. IPv4 is held as IPv4-mapped IPv6, so that an IPv4
// range also covers the mapped addresses a dual-stack socket reports.
struct IPPrefix {
  std::array<uint8_t, 16> Bytes{};
  int Bits = 0;  // of the 128

  // Whether ip (IPv4 or IPv6 text) is inside; false for text that is no address.
  bool Contains(std::string_view ip) const;
};

// "ADDR/BITS" or a bare address (all its bits). Bits past the prefix must be zero,
// so that "10.0.0.1/8" is not taken for what it is not.
Result<IPPrefix> ParsePrefix(std::string_view text);

bool InAny(const std::vector<IPPrefix>& ranges, std::string_view ip);

// The client address for a request that reached us from a trusted proxy: walking the
// comma-separated X-Forwarded-For from its right end (the entry our own proxy added),
// the first address that is not in trusted; the left-most one when all are. Entries
// left of that one were written by the client and are not looked at. Empty header:
// "". An entry that must be read and is no address fails.
Result<std::string> ForwardedClient(std::string_view header, const std::vector<IPPrefix>& trusted);

}  // namespace veltrane::base::http
