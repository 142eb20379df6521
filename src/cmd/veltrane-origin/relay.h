// Relay credentials for a TURN server's shared-secret scheme, and the daily quota
// of credential requests per client network.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace veltrane::origin {

struct TurnCredential {
  std::string username;    // "<unix expiry>:<id>"
  std::string credential;  // base64 of HMAC-SHA1(secret, username)
};

// Pure; thread-safe.
TurnCredential MakeTurnCredential(std::string_view secret, int64_t expiry_unix,
                                  std::string_view id);

// The network a client address counts against: an IPv4 address itself, an IPv6
// address's /64 (one household or host usually holds a whole /64, so counting single
// addresses would let it take the quota many times over). Pure; thread-safe.
std::string NetworkOf(const std::string& ip);

// Counts requests per network and UTC day. Thread-safe (one mutex).
class RelayQuota {
 public:
  explicit RelayQuota(int64_t per_day) : per_day_(per_day) {}
  // Counts one request at unix_now; true while the network's count for that UTC day
  // stays within the quota. Counts of earlier days are dropped.
  bool Take(const std::string& network, int64_t unix_now);

 private:
  int64_t per_day_;
  std::mutex mu_;
  int64_t day_ = -1;                      // guarded by mu_
  std::map<std::string, int64_t> count_;  // guarded by mu_
};

}  // namespace veltrane::origin
