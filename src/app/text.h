// Small text helpers of the application layer. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::app {

// s without leading and trailing ASCII white space.
std::string TrimSpace(std::string_view s);

}  // namespace veltrane::app
