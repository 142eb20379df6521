#include "app/storage.h"

#include <algorithm>
#include <cctype>

namespace veltrane::app {

namespace {

constexpr int64_t kOfferAhead = 3600000;  // ms an offer may lie in the future

// The string value of key, matched without regard to letter case.
std::string field(const base::Json& j, std::string_view key) {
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

base::Result<StorageOffer> ParseStorageOffer(std::string_view bytes, int64_t now_ms) {
  auto j = base::ParseJson(bytes);
  if (!j || !j->is_object()) return base::Fail("unreadable storage settings");
  StorageOffer o;
  auto up = j->find("updated");
  if (up == j->end() || !up->is_number_integer()) return base::Fail("unreadable storage settings");
  o.Updated = up->get<int64_t>();
  if (o.Updated <= 0 || o.Updated > now_ms + kOfferAhead) {
    return base::Fail("unreadable storage settings");
  }
  if (auto rm = j->find("removed"); rm != j->end() && rm->is_boolean() && rm->get<bool>()) {
    o.Removed = true;
    return o;
  }
  auto client =
      bucket::Client::New({field(*j, "endpoint"), field(*j, "region"), field(*j, "bucket"),
                           field(*j, "prefix"), field(*j, "accessKey"), field(*j, "secretKey")});
  if (!client) return base::Fail(client.error());
  o.Settings = (*client)->config();
  // The region as offered: an empty one is derived again by every device.
  o.Settings.Region = field(*j, "region");
  return o;
}

bool TakesOffer(const std::optional<Storage>& current, int64_t updated) {
  if (!current) return true;
  return current->Share && current->Updated < updated;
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
