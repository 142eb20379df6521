// ASCII text helpers: white space trimming and letter case. Bytes outside ASCII
// (UTF-8 text) stay as they are. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::base {

// Space, tab, line feed, vertical tab, form feed or carriage return.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// text without white space at either end: a view into text.
std::string_view TrimSpace(std::string_view text);

// c with A-Z turned into a-z.
constexpr char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// text with A-Z turned into a-z.
std::string Lower(std::string_view text);

}  // namespace veltrane::base
