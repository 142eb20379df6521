// Percent-encoding of URL parts: every byte but the unreserved characters of a
// URI (A-Z, a-z, 0-9, "-", ".", "_", "~") becomes "%" and two upper-case
// hexadecimal digits; "/" stays when keep_slash is set (which curl_easy_escape
// cannot do, and the signed paths of the storage client need). Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::base {

inline std::string PercentEncode(std::string_view text, bool keepSlash = false) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || (c == '/' && keepSlash);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace veltrane::base
