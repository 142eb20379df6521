// A summary of this computer's own addresses. The Runner compares one summary with
// the next to notice that the computer moved to another network and the network
// check should run again.
// Thread-safe.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

namespace veltrane::netcheck {

// Every interface address that is neither loopback nor link-local, written
// "addr/prefixlen" and joined with ","; "" when the list cannot be read.
std::string Addresses();

// One entry of that summary for an address and its netmask (nullptr: a full-length
// prefix); nullopt for loopback, link-local and non-IP addresses.
std::optional<std::string> AddressEntry(const sockaddr* addr, const sockaddr* netmask);

}  // namespace veltrane::netcheck
