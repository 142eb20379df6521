#include "room/routes.h"

#include <future>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "rtc/peer_connection.h"

namespace veltrane::room {

base::OrderedJson Routes::ToJson() const {
  base::OrderedJson j;
  j["site"] = site;
  j["relayUdp"] = relayUdp;
  if (!relayUdp443.empty()) j["relayUdp443"] = relayUdp443;
  if (!relayUdp53.empty()) j["relayUdp53"] = relayUdp53;
  j["relayTcp"] = relayTcp;
  j["relayHttp"] = relayHttp;
  return j;
}

bool RelayAllocates(const base::Ctx& ctx, const std::string& url, const std::string& username,
                    const std::string& credential, bool loopback_only,
                    std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto once = std::make_shared<std::once_flag>();
  auto give = [answer, once](bool v) { std::call_once(*once, [&] { answer->set_value(v); }); };
  rtc::Configuration cfg;
  cfg.ice_servers = {{url, username, credential}};
  cfg.relay_only = true;
  cfg.loopback_only = loopback_only;
  rtc::PeerConnection::Callbacks cb;
  cb.on_candidate = [give](const rtc::IceCandidate& c) {
    if (c.candidate.find(" typ relay") != std::string::npos) give(true);
  };
  cb.on_gathering_done = [give] { give(false); };
  auto pc = rtc::PeerConnection::Create(cfg, std::move(cb));
  if (!pc) return false;
  auto fut = answer->get_future();
  bool ok = false;
  if ((*pc)->CreateDataChannel(0, "check") && (*pc)->CreateOffer()) {
    auto wctx = base::Context::WithTimeout(ctx, limit);
    // Poll the answer so that the end of ctx is noticed too.
    while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (wctx->Done()) break;
    }
    ok = fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready && fut.get();
  }
  (*pc)->Close();
  return ok;
}

Routes CheckRoutes(const base::Ctx& ctx, std::string_view origin_in, bool loopback_only) {
  Routes r;
  std::string origin = TrimOrigin(origin_in);
  base::http::ClientRequest get;
  get.url = origin + "/api/trelm/ice";
  get.timeout = std::chrono::seconds(15);
  get.max_body = 1 << 20;
  auto site = base::http::Fetch(ctx, get);
  if (site && site->status == 200) r.site = "ok";
  if (r.site != "ok") return r;

  base::http::ClientRequest post = get;
  post.url = origin + "/api/trelm/relay";
  post.method = "POST";
  auto relay = base::http::Fetch(ctx, post);
  if (!relay) return r;
  std::vector<IceServer> servers;
  std::string code;
  if (auto j = base::ParseJson(relay->body); j && j->is_object()) {
    if (auto l = j->find("iceServers"); l != j->end()) {
      if (auto parsed = ParseIceServers(*l)) servers = std::move(*parsed);
    }
    if (auto e = j->find("error"); e != j->end() && e->is_object()) {
      (void)base::ReadField(*e, "code", code);
    }
  }
  if (relay->status == 429 && code == "relay_quota_exceeded") {
    r.relayUdp = r.relayUdp443 = r.relayUdp53 = r.relayTcp = r.relayHttp = "quota";
    return r;
  }
  servers = WithPort53(std::move(servers));
  const IceServer* server = nullptr;
  for (const auto& s : servers) {
    if (!s.username.empty()) {
      server = &s;
      break;
    }
  }
  if (relay->status != 200 || !server) return r;

  struct Route {
    std::string_view needle;
    std::string* field;
    std::string url;
  };
  std::vector<Route> routes = {{":3478?transport=udp", &r.relayUdp, ""},
                               {":443?transport=udp", &r.relayUdp443, ""},
                               {":53?transport=udp", &r.relayUdp53, ""},
                               {":3478?transport=tcp", &r.relayTcp, ""},
                               {":80?transport=tcp", &r.relayHttp, ""}};
  for (auto& route : routes) {
    for (const auto& u : server->urls) {
      if (u.find(route.needle) != std::string::npos) {
        route.url = u;
        break;
      }
    }
  }
  std::vector<std::thread> probes;
  for (auto& route : routes) {
    if (route.url.empty()) continue;
    probes.emplace_back([&, field = route.field, url = route.url] {
      bool ok = RelayAllocates(ctx, url, server->username, server->credential, loopback_only);
      *field = ok ? "ok" : "blocked";
    });
  }
  for (auto& t : probes) t.join();
  return r;
}

}  // namespace veltrane::room
