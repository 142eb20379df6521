#include "room/ice.h"

#include "base/http/client.h"

namespace veltrane::room {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool IsQuotaError(const base::Error& e) {
  return e.Is(base::ErrorKind::kQuota);
}

std::string TrimOrigin(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

base::Result<std::vector<IceServer>> ParseIceServers(const base::Json& list) {
  if (!list.is_array())
    return base::Fail("room: iceServers is not a list", base::ErrorKind::kInvalid);
  std::vector<IceServer> out;
  for (const auto& s : list) {
    if (auto st = base::ExpectObject(s, "ICE server"); !st) return base::Fail(st.error());
    IceServer srv;
    auto urls = s.find("urls");
    if (urls != s.end()) {
      if (urls->is_string()) {
        srv.Urls.push_back(urls->get<std::string>());
      } else if (urls->is_array()) {
        for (const auto& u : *urls) {
          if (!u.is_string()) return base::Fail("room: an ICE server URL is not a string");
          srv.Urls.push_back(u.get<std::string>());
        }
      } else if (!urls->is_null()) {
        return base::Fail("room: ICE server urls is neither a string nor a list");
      }
    }
    for (auto [key, field] :
         {std::pair{"username", &srv.Username}, std::pair{"credential", &srv.Credential},
          std::pair{"credentialType", &srv.CredentialType}}) {
      if (auto st = base::ReadField(s, key, *field); !st) return base::Fail(st.error());
    }
    out.push_back(std::move(srv));
  }
  return out;
}

base::Json IceServersJson(const std::vector<IceServer>& servers) {
  base::Json list = base::Json::array();
  for (const auto& s : servers) {
    base::Json j = {{"urls", s.Urls}};
    if (!s.Username.empty()) j["username"] = s.Username;
    if (!s.Credential.empty()) j["credential"] = s.Credential;
    if (!s.CredentialType.empty()) j["credentialType"] = s.CredentialType;
    list.push_back(std::move(j));
  }
  return list;
}

std::vector<IceServer> WithPort53(std::vector<IceServer> servers) {
  for (auto& s : servers) {
    std::vector<std::string> twins;
    for (const auto& u : s.Urls) {
      std::string_view v = u;
      if (v.starts_with("stun:") && EndsWith(v, ":3478")) {
        twins.push_back(std::string(v.substr(0, v.size() - 5)) + ":53");
      } else if (v.starts_with("turn:") && EndsWith(v, ":3478?transport=udp")) {
        twins.push_back(std::string(v.substr(0, v.size() - 19)) + ":53?transport=udp");
      }
    }
    s.Urls.insert(s.Urls.end(), twins.begin(), twins.end());
  }
  return servers;
}

base::Result<std::vector<IceServer>> FetchIceServers(const base::Ctx& ctx, std::string_view origin,
                                                     bool relay) {
  std::string path = relay ? "/api/trelm/relay" : "/api/trelm/ice";
  base::http::ClientRequest req;
  req.Url = TrimOrigin(origin) + path;
  req.Method = relay ? "POST" : "GET";
  req.HasBody = relay;
  req.Timeout = std::chrono::seconds(15);
  req.MaxBody = 1 << 20;
  auto res = base::http::Fetch(ctx, req);
  if (!res) return base::Fail(res.error());
  if (res->Status == 429 && relay) {
    auto j = base::ParseJson(res->Body);
    if (j && j->is_object()) {
      auto e = j->find("error");
      if (e != j->end() && e->is_object()) {
        auto c = e->find("code");
        if (c != e->end() && c->is_string() && *c == "relay_quota_exceeded") {
          return base::Fail(std::string(kQuotaError), base::ErrorKind::kQuota);
        }
      }
    }
  }
  if (res->Status != 200) {
    return base::Fail("room: " + path + " answered " + std::to_string(res->Status));
  }
  auto j = base::ParseJson(res->Body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("room: " + path + " did not answer an object");
  auto list = j->find("iceServers");
  std::vector<IceServer> servers;
  if (list != j->end() && !list->is_null()) {
    auto parsed = ParseIceServers(*list);
    if (!parsed) return base::Fail(parsed.error());
    servers = std::move(*parsed);
  }
  if (servers.empty()) return base::Fail(std::string(kNoIceServers));
  return WithPort53(std::move(servers));
}

base::Result<std::vector<std::string>> DiscoveryServers(const base::Ctx& ctx,
                                                        std::string_view origin) {
  auto servers = FetchIceServers(ctx, origin, false);
  if (!servers) return base::Fail(servers.error());
  std::vector<std::string> urls;
  for (const auto& s : *servers) urls.insert(urls.end(), s.Urls.begin(), s.Urls.end());
  return urls;
}

std::vector<rtc::IceServer> ToRtc(const std::vector<IceServer>& servers) {
  std::vector<rtc::IceServer> out;
  for (const auto& s : servers) {
    for (const auto& u : s.Urls) out.push_back({u, s.Username, s.Credential});
  }
  return out;
}

}  // namespace veltrane::room
