// One network check: the kind of network from STUN probes of the origin's discovery
// servers and, when asked, the relay route check. Blocking (about 20 s at most for
// the probe and 30 s for the routes); thread-safe.
#pragma once

#include <string>

#include "app/state.h"
#include "base/context.h"
#include "base/log.h"

namespace veltrane::app {

// An origin that cannot be reached gives "offline"; one that gives no ICE
// servers also sets NoIce. loopback_only keeps the route
// check's probes on 127.0.0.1 (tests and the offline quick start).
NetworkState CheckNetworkOnce(const base::Ctx& ctx, const std::string& origin, bool full,
                              bool loopbackOnly, const base::Logger& log);

}  // namespace veltrane::app
