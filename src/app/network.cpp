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
                              bool loopbackOnly, const base::Logger& log) {
  NetworkState out;
  out.Checked = base::NowMillis();
  {
    auto probe = base::Context::WithTimeout(ctx, 20s);
    if (auto urls = room::DiscoveryServers(probe, origin)) {
      auto r = netcheck::Probe(probe, netcheck::Targets(*urls));
      out.Kind = std::string(netcheck::KindName(r.Kind));
      out.Public = r.Public;
      out.Checked = r.Checked;
    } else if (urls.error().Text() == room::kNoIceServers) {
      out.NoIce = true;
    }
  }
  if (full) {
    auto routes = base::Context::WithTimeout(ctx, 30s);
    out.Routes = room::CheckRoutes(routes, origin, loopbackOnly);
    out.RoutesChecked = base::NowMillis();
    const auto& r = *out.Routes;
    log.Info("connection routes checked", {{"kind", out.Kind},
                                           {"site", r.Site},
                                           {"relayUdp", r.RelayUdp},
                                           {"relayUdp443", r.RelayUdp443},
                                           {"relayUdp53", r.RelayUdp53},
                                           {"relayTcp", r.RelayTcp},
                                           {"relayHttp", r.RelayHttp}});
  }
  return out;
}

}  // namespace veltrane::app
