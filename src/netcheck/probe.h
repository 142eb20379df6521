// The network check: what kind of network this computer is on, as a few STUN
// servers see it. The settings page shows the result; whether other devices can
// reach this one directly depends on it.
//
// Probe blocks: the servers are asked one after another over one socket, about
// 3 s for each server that stays silent. The caller bounds it with its context,
// which is consulted between servers and also ends a wait for an answer.
// Thread-safe: calls share nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "netcheck/stun_socket.h"

namespace veltrane::netcheck {

enum class Kind {
  kOffline,     // no UDP socket, or no server's name resolved
  kBlocked,     // servers resolved but none answered
  kDirect,      // every answer saw the same public address and port
  kRestricted,  // answers differ: the mapping depends on the destination
};

// "offline", "blocked", "direct", "restricted".
std::string_view KindName(Kind kind);

struct Result {
  netcheck::Kind Kind = Kind::kOffline;
  std::string Public;   // the first answer's view of us, "addr:port" ("[v6]:port"); may be empty
  int64_t Checked = 0;  // Unix milliseconds when the probe began

  // {"kind":..., "public":... (left out when empty), "checked":...}
  base::OrderedJson ToJson() const;
};

// Asks each target ("host:port", see Targets) in order over a fresh socket and
// classifies the answers. Targets that do not resolve to IPv4 are not counted.
Result Probe(const base::Ctx& ctx, const std::vector<std::string>& targets);

// The same over a socket the caller opened (whose LocalPort it may want to know).
Result Probe(const base::Ctx& ctx, StunSocket& socket, const std::vector<std::string>& targets);

// The classification alone: resolved is how many targets resolved, answers the
// mapped addresses of those that answered, in order.
Result Classify(int resolved, const std::vector<std::string>& answers, int64_t checked);

}  // namespace veltrane::netcheck
