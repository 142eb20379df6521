// Where requests go: the parsed address of the storage service, the settings a
// client derives from its Config (normalised text, region, addressing) and the
// address and canonical path of one object.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bucket/client.h"

namespace veltrane::bucket {

// The domain under which the big provider names its service endpoints: the
// region rule and virtual-host addressing apply to its subdomains only.
inline constexpr std::string_view kProviderDomain = "amazonaws.com";

// An absolute http or https address.
struct Address {
  std::string Scheme;  // "http" or "https"
  std::string Host;    // lower case; IPv6 without brackets
  std::string Port;    // as written; empty when absent
  std::string Path;    // as written, "" or starting with "/"
  std::string Query;   // as written, without "?"; empty when absent

  // host[:port] as the Host header carries it: IPv6 in brackets, a default port
  // (80 for http, 443 for https) left out.
  std::string Authority() const;
};

// Parses scheme://host[:port][/path][?query]. No user info, no fragment, a port
// of digits only (at most 65535), a non-empty host. Scheme other than http/https:
// nullopt.
std::optional<Address> ParseAddress(std::string_view text);

// 127.0.0.1, localhost or ::1: the hosts that may be reached over plain http.
bool IsLocalHost(std::string_view host);

// What a client keeps of its settings.
struct Settled {
  bucket::Config Config;  // normalised; the region derived when it was empty
  Address Base;           // the endpoint, its path without trailing "/", no query
  bool VirtualHost = false;
};

// Normalises and checks a Config: the endpoint trimmed, trailing "/" removed,
// "https://" added when it has no scheme; it must be https (http only to a local
// host) or "endpoint must be an https address"; then endpoint, bucket and both
// keys must be present or "endpoint, bucket and both keys are required". An empty
// region becomes the second label of s3.<region>.<provider domain>, "us-east-1"
// for other hosts of the provider, else "auto". Virtual-host addressing for the
// provider's hosts when the bucket has no ".".
base::Result<Settled> Settle(Config cfg);

// One object's request address.
struct Target {
  std::string Host;  // the Host header
  std::string Path;  // encoded path: on the wire and in the signature alike
  std::string Url;   // scheme://host + path, without query
};

// The target of key (empty: the bucket itself).
Target TargetOf(const Settled& s, std::string_view key);

}  // namespace veltrane::bucket
