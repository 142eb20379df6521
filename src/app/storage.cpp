#include "app/storage.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/http/url.h"
#include "base/text.h"

namespace veltrane::app {

namespace {

// The string value of key, matched without regard to letter case.
std::string Field(const base::Json& j, std::string_view key) {
  for (const auto& [k, v] : j.items()) {
    if (k.size() != key.size() || !v.is_string()) continue;
    if (std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v.get<std::string>();
    }
  }
  return "";
}

}  // namespace

bool StorageFilled(const std::optional<Storage>& s) {
  return s && !s->Removed && !s->Endpoint.empty() && !s->Bucket.empty() && !s->AccessKey.empty() &&
         !s->SecretProtected.empty();
}

bucket::Config BucketConfig(const Storage& s, const std::string& secret) {
  return bucket::Config{s.Endpoint, s.Region, s.Bucket, s.Prefix, s.AccessKey, secret};
}

std::string MaskAccessKey(std::string_view key) {
  if (key.size() <= 8) return std::string(key);
  return std::string(key.substr(0, 4)) + "…" + std::string(key.substr(key.size() - 4));
}

base::OrderedJson StorageView(const std::optional<Storage>& s, bool configured) {
  base::OrderedJson j;
  j["configured"] = configured;
  if (configured && s) {
    auto put = [&](const char* k, const std::string& v) {
      if (!v.empty()) j[k] = v;
    };
    put("endpoint", s->Endpoint);
    put("region", s->Region);
    put("bucket", s->Bucket);
    put("prefix", s->Prefix);
    put("accessKey", MaskAccessKey(s->AccessKey));
  }
  j["share"] = s ? s->Share : true;
  return j;
}

std::optional<std::string> CloudOffer(const std::optional<Storage>& s,
                                      const std::optional<std::string>& secret) {
  if (!s || !s->Share) return std::nullopt;
  base::Json j;  // sorted keys
  j["t"] = "cloud-config";
  j["updated"] = s->Updated;
  if (StorageFilled(s) && secret) {
    j["endpoint"] = s->Endpoint;
    j["region"] = s->Region;
    j["bucket"] = s->Bucket;
    j["prefix"] = s->Prefix;
    j["accessKey"] = s->AccessKey;
    j["secretKey"] = *secret;
  } else if (s->Removed) {
    j["removed"] = true;
  } else {
    return std::nullopt;
  }
  return j.dump();
}

base::Result<StorageOffer> ParseStorageOffer(std::string_view bytes, int64_t nowMs) {
  auto j = base::ParseJson(bytes);
  if (!j || !j->is_object()) return base::Fail("unreadable storage settings");
  StorageOffer o;
  auto up = j->find("updated");
  if (up == j->end() || !up->is_number_integer()) return base::Fail("unreadable storage settings");
  o.Updated = up->get<int64_t>();
  if (o.Updated <= 0 || o.Updated > nowMs + kOfferSkewMs) {
    return base::Fail("unreadable storage settings");
  }
  if (auto rm = j->find("removed"); rm != j->end() && rm->is_boolean() && rm->get<bool>()) {
    o.Removed = true;
    return o;
  }
  auto client =
      bucket::Client::New({Field(*j, "endpoint"), Field(*j, "region"), Field(*j, "bucket"),
                           Field(*j, "prefix"), Field(*j, "accessKey"), Field(*j, "secretKey")});
  if (!client) return base::Fail(client.error());
  o.Settings = (*client)->Configuration();
  // The region as offered: an empty one is derived again by every device.
  o.Settings.Region = Field(*j, "region");
  return o;
}

bool TakesOffer(const std::optional<Storage>& current, int64_t updated) {
  if (!current) return true;
  if (current->AdoptedFrom.empty()) return false;
  return current->Share && current->Updated < updated;
}

namespace {

bool LocalV4(const unsigned char* a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 100 && (a[1] & 0xC0) == 64) ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || a[0] >= 224;
}

bool LocalV6(const unsigned char* a) {
  static const unsigned char kZero[16] = {};
  if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped, 12) == 0) return LocalV4(a + 12);
  return (a[0] & 0xFE) == 0xFC ||                    // unique local fc00::/7
         (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) ||  // link-local fe80::/10
         a[0] == 0xFF;                               // multicast
}

std::string LowerHost(std::string_view host) {
  std::string h = base::Lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// Numbers that the resolver reads as an address in older forms ("2130706433",
// "0x7f.1", "127.1") but inet_pton does not: every label decimal or 0x hex.
bool NumericHost(const std::string& host) {
  if (unsigned char a[16]; ::inet_pton(AF_INET, host.c_str(), a) == 1) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string label =
        host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool hex = label.size() > 2 && label.starts_with("0x") &&
               label.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
    bool dec = !label.empty() && label.find_first_not_of("0123456789") == std::string::npos;
    if (!hex && !dec) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool LocalAddress(std::string_view host) {
  std::string h(host);
  unsigned char a[16];
  if (::inet_pton(AF_INET, h.c_str(), a) == 1) return LocalV4(a);
  if (::inet_pton(AF_INET6, h.c_str(), a) == 1) return LocalV6(a);
  return false;
}

base::Status CheckOfferedEndpoint(std::string_view endpoint) {
  auto url = base::http::ParseUrl(endpoint);
  if (!url || url->Scheme != "https" || url->Host.empty()) {
    return base::Fail("an offered endpoint must be an https address");
  }
  std::string host = LowerHost(url->Host);
  if (host.empty() || host == "localhost" || host.ends_with(".localhost") || LocalAddress(host)) {
    return base::Fail("an offered endpoint must not be on this computer or its network");
  }
  if (NumericHost(host)) {
    return base::Fail("an offered endpoint must not be on this computer or its network");
  }
  return base::Ok();
}

base::Status CheckOfferedEndpointResolved(std::string_view endpoint) {
  if (auto st = CheckOfferedEndpoint(endpoint); !st) return st;
  auto url = base::http::ParseUrl(endpoint);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(url->Host.c_str(), nullptr, &hints, &list); rc != 0) {
    return base::Fail("an offered endpoint could not be looked up: " +
                      std::string(gai_strerror(rc)));
  }
  bool local = false;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      local = local || LocalV4(reinterpret_cast<const unsigned char*>(
                           &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr));
    } else if (ai->ai_family == AF_INET6) {
      local = local || LocalV6(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr.s6_addr);
    }
  }
  ::freeaddrinfo(list);
  if (local) return base::Fail("an offered endpoint must not be on this computer or its network");
  return base::Ok();
}

base::Result<StorageTest> TestStorage(const base::Ctx& ctx, const std::vector<std::string>& origins,
                                      const bucket::Config& cfg) {
  auto client = bucket::Client::New(cfg);
  if (!client) return base::Fail(client.error());
  if (auto st = (*client)->Check(ctx); !st) return base::Fail(st.error());
  StorageTest t;
  t.Client = *client;
  if (auto st = (*client)->SetCORS(ctx, origins); !st) t.CORS = st.error();
  return t;
}

std::string CORSWarning(const std::vector<std::string>& origins) {
  std::string list;
  for (const auto& o : origins) {
    if (!list.empty()) list += ", ";
    list += o;
  }
  return "儲存空間可以使用，但它拒絕讓網頁版直接下載（CORS）。請在儲存空間的設定裡允許來源 " +
         list + " 使用 GET、PUT、HEAD；設定前網頁版仍會用點對點傳輸。";
}

}  // namespace veltrane::app
