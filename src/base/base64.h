// Base64 in the standard and the URL-safe alphabet, with or without padding.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::base {

enum class Base64Alphabet { kStd, kUrl };

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool pad);
// Strict decoding: characters outside the alphabet, padding where none is expected
// (or missing where it is), and non-zero trailing bits all fail with
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, bool pad);

// The common forms: URL-safe without padding (ids, hashes) and standard with padding.
inline std::string RawUrlEncode(std::string_view d) {
  return Base64Encode(d, Base64Alphabet::kUrl, false);
}
inline Result<std::string> RawUrlDecode(std::string_view t) {
  return Base64Decode(t, Base64Alphabet::kUrl, false);
}
inline std::string StdEncode(std::string_view d) {
  return Base64Encode(d, Base64Alphabet::kStd, true);
}
inline Result<std::string> StdDecode(std::string_view t) {
  return Base64Decode(t, Base64Alphabet::kStd, true);
}

}  // namespace veltrane::base
