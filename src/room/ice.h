// ICE servers from the origin: the discovery list (STUN), relay credentials
// (TURN), the port-53 twins, and the conversion to the rtc layer's form.
//
// Pure functions and blocking HTTP calls; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "rtc/peer_connection.h"

namespace veltrane::room {

// An ICE server in the standard WebRTC form.
struct IceServer {
  std::vector<std::string> Urls;
  std::string Username;
  std::string Credential;
  std::string CredentialType;
};

// The text of the error when the origin refuses relay credentials for its quota.
inline constexpr std::string_view kQuotaError =
    "room: this network's relay allowance for today is used up";

bool IsQuotaError(const base::Error& e);

// Reads a list of ICE servers in the standard form ("urls" may be a string or a
// list of strings). Anything malformed is an error.
base::Result<std::vector<IceServer>> ParseIceServers(const base::Json& list);
base::Json IceServersJson(const std::vector<IceServer>& servers);

// Adds, after each server's own URLs, a port-53 twin for every "stun:...:3478"
// and "turn:...:3478?transport=udp" URL.
std::vector<IceServer> WithPort53(std::vector<IceServer> servers);

// The error of an origin that answers an empty list of ICE servers.
inline constexpr std::string_view kNoIceServers = "room: no ICE servers";

// GET origin/api/trelm/ice, or with relay POST origin/api/trelm/relay; 15 s limit.
base::Result<std::vector<IceServer>> FetchIceServers(const base::Ctx& ctx, std::string_view origin,
                                                     bool relay);

// Every URL of the discovery list, server after server (port-53 twins included).
base::Result<std::vector<std::string>> DiscoveryServers(const base::Ctx& ctx,
                                                        std::string_view origin);

// One rtc server per URL, with the server's user name and credential.
std::vector<rtc::IceServer> ToRtc(const std::vector<IceServer>& servers);

// The origin without trailing slashes.
std::string TrimOrigin(std::string_view origin);

}  // namespace veltrane::room
