// Relay credentials for a TURN server's shared-secret scheme.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/network.h"

namespace veltrane::origin {

struct TurnCredential {
  std::string Username;    // "<unix expiry>:<id>"
  std::string Credential;  // base64 of HMAC-SHA1(secret, username)
};

// Pure; thread-safe.
TurnCredential MakeTurnCredential(std::string_view secret, int64_t expiryUnix, std::string_view id);

// Relay credentials are counted per client network (DailyQuota in quota.h).
using base::http::NetworkOf;

}  // namespace veltrane::origin
