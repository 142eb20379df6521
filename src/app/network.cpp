#include "app/network.h"

#include <chrono>

#include "base/file.h"
#include "netcheck/probe.h"
#include "netcheck/targets.h"
#include "room/ice.h"
#include "room/routes.h"

namespace veltrane::app {

using namespace std::chrono_literals;

NetworkState CheckNetworkOnce(const base::Ctx& ctx, const std::string& origin, bool full,
                              bool loopback_only, const base::Logger& log) {
  NetworkState out;
  out.Checked = base::NowMillis();
  {
    auto probe = base::Context::WithTimeout(ctx, 20s);
    if (auto urls = room::DiscoveryServers(probe, origin)) {
      auto r = netcheck::Probe(probe, netcheck::Targets(*urls));
      out.Kind = std::string(netcheck::KindName(r.kind));
      out.Public = r.Public;
      out.Checked = r.Checked;
    } else if (urls.error().text() == room::kNoIceServers) {
      out.NoIce = true;
    }
  }
  if (full) {
    auto routes = base::Context::WithTimeout(ctx, 30s);
    out.Routes = room::CheckRoutes(routes, origin, loopback_only);
    out.RoutesChecked = base::NowMillis();
    const auto& r = *out.Routes;
    log.Info("connection routes checked", {{"kind", out.Kind},
                                           {"site", r.site},
                                           {"relayUdp", r.relayUdp},
                                           {"relayUdp443", r.relayUdp443},
                                           {"relayUdp53", r.relayUdp53},
                                           {"relayTcp", r.relayTcp},
                                           {"relayHttp", r.relayHttp}});
  }
  return out;
}

}  // namespace veltrane::app
