// Small text helpers of the application layer. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane::app {

// The number of characters of UTF-8 text (bytes that do not continue a character).
size_t CharCount(std::string_view s);
// The first n characters of UTF-8 text.
std::string FirstChars(std::string_view s, size_t n);

}  // namespace veltrane::app
