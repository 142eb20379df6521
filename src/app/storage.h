// Storage settings: the bucket record of config.json turned into a client
// configuration, the view the settings page gets (never the secret), the
// "cloud-config" offer that carries the settings to the other devices of a room,
// and the bucket test run before settings are saved.
//
// The secret itself never goes into config.json: the record holds a reference to
// the system's secret store (platform::Secrets). Functions here are pure or take
// the secret as an argument; looking secrets up is the caller's (Runner's) job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "bucket/client.h"

namespace veltrane::app {

// The message of a bucket that failed its test; the client's error follows.
inline constexpr std::string_view kStorageUnusable = "無法使用這個儲存空間：";

// The record exists, is not removed and names endpoint, bucket, access key and a
// protected secret (whether that secret can be read is not checked here).
bool StorageFilled(const std::optional<Storage>& s);

// The client configuration of a filled record with its secret.
bucket::Config BucketConfig(const Storage& s, const std::string& secret);

// The state's "storage": configured, endpoint, region, bucket, prefix and the
// masked access key only when configured; share always (true without a record).
base::OrderedJson StorageView(const std::optional<Storage>& s, bool configured);

// An access key longer than 8 bytes as its first 4, "…" and its last 4.
std::string MaskAccessKey(std::string_view key);

// The offer of a shared record: the settings with the secret when configured,
// "removed" for a switched-off record, else none. Keys in alphabetical order.
std::optional<std::string> CloudOffer(const std::optional<Storage>& s,
                                      const std::optional<std::string>& secret);

// A checked offer from another device; nothing is stored yet.
struct StorageOffer {
  int64_t Updated = 0;
  bool Removed = false;
  bucket::Config Settings;  // normalised by the client; empty when removed
};
// "unreadable storage settings" for malformed offers and those whose updated is
// not above 0 or lies ahead of now_ms by more than kOfferSkewMs (clocks of two
// computers differ a little; an offer dated later would win over every setting
// made until then); the client's error for settings it refuses.
inline constexpr int64_t kOfferSkewMs = 5 * 60 * 1000;
base::Result<StorageOffer> ParseStorageOffer(std::string_view bytes, int64_t nowMs);

// Whether a device with record current takes an offer made at updated: settings
// saved on this computer (switched off ones too) are never replaced, nor those
// not shared; adopted ones only by newer offers.
bool TakesOffer(const std::optional<Storage>& current, int64_t updated);

// Whether an offered endpoint may be used without the user typing it: an https
// address whose host is a name or a public address (no loopback, private,
// link-local, carrier-grade NAT, multicast or unspecified address, nor
// "localhost"). A member of the room must not point this computer's uploads at
// services of this computer or its network. Pure.
base::Status CheckOfferedEndpoint(std::string_view endpoint);
// Whether an IP literal is one CheckOfferedEndpoint refuses; false for names.
bool LocalAddress(std::string_view host);
// CheckOfferedEndpoint, then the host name looked up: every address must be
// public. Blocks on the resolver.
base::Status CheckOfferedEndpointResolved(std::string_view endpoint);

struct StorageTest {
  std::shared_ptr<bucket::Client> Client;
  std::optional<base::Error> CORS;  // the bucket refused the CORS rules
};
// Makes the client, checks access to the bucket and sets the CORS rules for the
// origins (a CORS failure does not fail the test).
base::Result<StorageTest> TestStorage(const base::Ctx& ctx, const std::vector<std::string>& origins,
                                      const bucket::Config& cfg);

// The warning of a bucket that refused the CORS rules for the origins.
std::string CORSWarning(const std::vector<std::string>& origins);

}  // namespace veltrane::app
