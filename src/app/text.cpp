#include "app/text.h"

#include <algorithm>

namespace veltrane::app {

namespace {
bool StartsCharacter(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}
}  // namespace

size_t CharCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), StartsCharacter));
}

std::string FirstChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (StartsCharacter(s[i]) && chars++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

}  // namespace veltrane::app
