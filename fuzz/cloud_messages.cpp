// The storage bucket's control messages as a member sends them: cloud-request,
// cloud-source, cloud-put-request, cloud-put-done, cloud-put-failed, and the
// storage settings another device offers (cloud-config). A message goes to the
// decoder its "t" names (to every one when it names none of them); what decodes
// must survive encoding and decoding again, and the links and settings taken must
// be those the checks promise.
#include "engine/cloud_messages.h"

#include <string>

#include "app/storage.h"
#include "base/json.h"
#include "bucket/client.h"
#include "bucket/endpoint.h"
#include "check.h"
#include "pcp/digest.h"

namespace {

using namespace veltrane;

// A fixed clock: offers may lie at most an hour ahead of it.
constexpr int64_t kNow = 1767225600000;  // 2026-01-01

void FileID(std::string_view text) {
  auto id = engine::DecodeCloudFileID(text);
  if (!id) return;
  FUZZ_CHECK(engine::WellFormedFileID(*id) && id->size() == pcp::kFileIDSize);
  auto again = engine::DecodeCloudFileID(engine::EncodeCloudRequest(*id));
  FUZZ_CHECK(again && *again == *id);
}

void Source(std::string_view text) {
  auto m = engine::DecodeCloudSource(text);
  if (!m) return;
  FUZZ_CHECK(engine::WellFormedFileID(m->FileID));
  for (const auto* link : {&m->Url, &m->Manifest}) {
    FUZZ_CHECK(bucket::ValidLink(*link));
    auto a = bucket::ParseAddress(*link);
    FUZZ_CHECK(a && !a->Host.empty() && (a->Scheme == "https" || bucket::IsLocalHost(a->Host)));
  }
  auto again = engine::DecodeCloudSource(engine::EncodeCloudSource(*m));
  FUZZ_CHECK(again && again->FileID == m->FileID && again->Url == m->Url &&
             again->Manifest == m->Manifest && again->Expires == m->Expires);
}

void PutRequest(std::string_view text) {
  auto m = engine::DecodeCloudPutRequest(text);
  if (!m) return;
  FUZZ_CHECK(engine::WellFormedFileID(m->FileID));
  FUZZ_CHECK(m->Size >= 0 && m->Size <= engine::kMaxMailboxSize);
}

void Config(std::string_view text) {
  auto o = app::ParseStorageOffer(text, kNow);
  if (!o) return;
  FUZZ_CHECK(o->Updated > 0 && o->Updated <= kNow + 3600000);
  app::Storage s;
  s.Share = true;
  s.Updated = o->Updated;
  std::optional<std::string> secret;
  if (o->Removed) {
    s.Removed = true;
  } else {
    const auto& c = o->Settings;
    FUZZ_CHECK(!c.Endpoint.empty() && !c.Bucket.empty() && !c.AccessKey.empty() &&
               !c.SecretKey.empty());
    // What the client made of the settings, made again, stays as it is.
    auto settled = bucket::Settle(c);
    FUZZ_CHECK(settled.has_value());
    auto twice = bucket::Settle(settled->Config);
    FUZZ_CHECK(twice && twice->Config == settled->Config);
    s.Endpoint = c.Endpoint;
    s.Region = c.Region;
    s.Bucket = c.Bucket;
    s.Prefix = c.Prefix;
    s.AccessKey = c.AccessKey;
    s.SecretProtected = "ref";
    secret = c.SecretKey;
  }
  // The offer this device would pass on reads back the same.
  auto offer = app::CloudOffer(s, secret);
  FUZZ_CHECK(offer.has_value());
  auto again = app::ParseStorageOffer(*offer, kNow);
  FUZZ_CHECK(again && again->Updated == o->Updated && again->Removed == o->Removed);
  FUZZ_CHECK(again->Settings == o->Settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) {
    // Every decoder reads the text alike and refuses it alike: one of them will do.
    FileID(text);
    return 0;
  }
  std::string t;
  (void)base::ReadField(*j, "t", t);
  if (t == "cloud-request" || t == "cloud-put-done" || t == "cloud-put-failed") {
    FileID(text);
  } else if (t == "cloud-source") {
    Source(text);
  } else if (t == "cloud-put-request") {
    PutRequest(text);
  } else if (t == "cloud-config") {
    Config(text);
  } else {
    FileID(text);
    Source(text);
    PutRequest(text);
    Config(text);
  }
  return 0;
}
