#include "room/routes.h"

#include <future>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "rtc/peer_connection.h"

namespace veltrane::room {

base::OrderedJson Routes::ToJson() const {
  base::OrderedJson j;
  j["site"] = Site;
  j["relayUdp"] = RelayUdp;
  if (!RelayUdp443.empty()) j["relayUdp443"] = RelayUdp443;
  if (!RelayUdp53.empty()) j["relayUdp53"] = RelayUdp53;
  j["relayTcp"] = RelayTcp;
  j["relayHttp"] = RelayHttp;
  return j;
}

bool RelayAllocates(const base::Ctx& ctx, const std::string& url, const std::string& username,
                    const std::string& credential, bool loopbackOnly,
                    std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto once = std::make_shared<std::once_flag>();
  auto give = [answer, once](bool v) { std::call_once(*once, [&] { answer->set_value(v); }); };
  rtc::Configuration cfg;
  cfg.IceServers = {{url, username, credential}};
  cfg.RelayOnly = true;
  cfg.LoopbackOnly = loopbackOnly;
  rtc::PeerConnection::Callbacks cb;
  cb.OnCandidate = [give](const rtc::IceCandidate& c) {
    if (c.Candidate.find(" typ relay") != std::string::npos) give(true);
  };
  cb.OnGatheringDone = [give] { give(false); };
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

Routes CheckRoutes(const base::Ctx& ctx, std::string_view originIn, bool loopbackOnly) {
  Routes r;
  std::string origin = TrimOrigin(originIn);
  base::http::ClientRequest get;
  get.Url = origin + "/api/trelm/ice";
  get.Timeout = std::chrono::seconds(15);
  get.MaxBody = 1 << 20;
  auto site = base::http::Fetch(ctx, get);
  if (site && site->Status == 200) r.Site = "ok";
  if (r.Site != "ok") return r;

  base::http::ClientRequest post = get;
  post.Url = origin + "/api/trelm/relay";
  post.Method = "POST";
  auto relay = base::http::Fetch(ctx, post);
  if (!relay) return r;
  std::vector<IceServer> servers;
  std::string code;
  if (auto j = base::ParseJson(relay->Body); j && j->is_object()) {
    if (auto l = j->find("iceServers"); l != j->end()) {
      if (auto parsed = ParseIceServers(*l)) servers = std::move(*parsed);
    }
    if (auto e = j->find("error"); e != j->end() && e->is_object()) {
      (void)base::ReadField(*e, "code", code);
    }
  }
  if (relay->Status == 429 && code == "relay_quota_exceeded") {
    r.RelayUdp = r.RelayUdp443 = r.RelayUdp53 = r.RelayTcp = r.RelayHttp = "quota";
    return r;
  }
  servers = WithPort53(std::move(servers));
  const IceServer* server = nullptr;
  for (const auto& s : servers) {
    if (!s.Username.empty()) {
      server = &s;
      break;
    }
  }
  if (relay->Status != 200 || !server) return r;

  struct Route {
    std::string_view Needle;
    std::string* Field;
    std::string Url;
  };
  std::vector<Route> routes = {{":3478?transport=udp", &r.RelayUdp, ""},
                               {":443?transport=udp", &r.RelayUdp443, ""},
                               {":53?transport=udp", &r.RelayUdp53, ""},
                               {":3478?transport=tcp", &r.RelayTcp, ""},
                               {":80?transport=tcp", &r.RelayHttp, ""}};
  for (auto& route : routes) {
    for (const auto& u : server->Urls) {
      if (u.find(route.Needle) != std::string::npos) {
        route.Url = u;
        break;
      }
    }
  }
  std::vector<std::thread> probes;
  for (auto& route : routes) {
    if (route.Url.empty()) continue;
    probes.emplace_back([&, field = route.Field, url = route.Url] {
      bool ok = RelayAllocates(ctx, url, server->Username, server->Credential, loopbackOnly);
      *field = ok ? "ok" : "blocked";
    });
  }
  for (auto& t : probes) t.join();
  return r;
}

}  // namespace veltrane::room
