// Percent-decoding of URL paths and query values. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::base::http {

// Decodes %XX escapes; with plus_is_space also "+" as a blank (query values).
// A malformed escape gives nullopt.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);

// The decoded value of the first key=value pair named key in a query string
// ("a=1&b=2"); nullopt when the key is absent or its value malformed.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace veltrane::base::http
