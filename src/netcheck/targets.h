// The STUN servers a network check asks, taken from the origin's discovery list.
//
// The list holds ICE URLs of every kind; only "stun:" URLs name servers the check
// can ask. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::netcheck {

// The STUN servers named by urls, each "host:port" ("[host]:port" for IPv6), in
// the order of first appearance and without repeats. Other schemes are skipped; a
// URL without a port means 3478. A list of exactly one URL also yields that host
// on port 53, where UDP often passes when other ports are filtered.
std::vector<std::string> Targets(const std::vector<std::string>& urls);

// The host part ("host:port", without user, path, query or fragment) of
// "stun://" + rest read as a URL; nullopt when that is not a URL with a host.
std::optional<std::string> UrlHost(std::string_view rest);

}  // namespace veltrane::netcheck
