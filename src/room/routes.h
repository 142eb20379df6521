// The route check: which ways to the relay work from this network.
//
// Blocking; thread-safe (every call uses its own connections).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "room/ice.h"

namespace veltrane::room {

struct Routes {
  std::string Site = "blocked";          // "ok", "blocked"
  std::string RelayUdp = "unavailable";  // "ok", "blocked", "unavailable", "quota"
  std::string RelayUdp443 = "unavailable";
  std::string RelayUdp53 = "unavailable";
  std::string RelayTcp = "unavailable";
  std::string RelayHttp = "unavailable";

  base::OrderedJson ToJson() const;
};

// Asks the origin for its discovery list and relay credentials, then tries to
// allocate on each relay route at the same time. Never fails: problems show as
// "blocked", "unavailable" or "quota". loopback_only keeps the probes on 127.0.0.1.
Routes CheckRoutes(const base::Ctx& ctx, std::string_view origin, bool loopbackOnly = false);

// True when a relay-only connection to the one relay URL gathers a relay
// candidate within the limit (12 s) and ctx.
bool RelayAllocates(const base::Ctx& ctx, const std::string& url, const std::string& username,
                    const std::string& credential, bool loopbackOnly = false,
                    std::chrono::milliseconds limit = std::chrono::seconds(12));

}  // namespace veltrane::room
