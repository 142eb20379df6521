// The network a client address counts against, for limits per client rather than per
// connection. Pure; thread-safe.
#pragma once

#include <string>

namespace veltrane::base::http {

// An IPv4 address is its own network (IPv4-mapped IPv6 counts as IPv4); an IPv6
// address counts as its /64 ("2001:db8:1:2::/64"), since one household or host usually
// holds a whole /64 and counting single addresses would let it take a limit many times
// over. Text that is not an address is returned as it is.
std::string NetworkOf(const std::string& ip);

}  // namespace veltrane::base::http
