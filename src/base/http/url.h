// Percent-decoding of URL paths and query values, and the parts of an address.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::base::http {

// Decodes %XX escapes; with plus_is_space also "+" as a blank (query values).
// A malformed escape gives nullopt (curl_easy_unescape would pass it through).
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace = false);

// The decoded value of the first key=value pair named key in a query string
// ("a=1&b=2"); nullopt when the key is absent or its value malformed.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

// The parts of an absolute http, https, ws or wss URL, read by libcurl's URL parser:
// no user info, a port from 1 to 65535, a valid host name or IP address (the other
// ways to write an IPv4 address come out as a.b.c.d), and no blank or control byte
// anywhere. The port is filled in from the scheme when absent; target is the path
// and query ("/" when empty), as written.
struct Url {
  std::string Scheme;  // lower case
  std::string Host;    // without brackets for IPv6
  std::string Port;
  std::string Target;
};
std::optional<Url> ParseUrl(std::string_view url);

}  // namespace veltrane::base::http
