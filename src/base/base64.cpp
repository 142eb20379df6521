#include "base/base64.h"

#include <array>
#include <cstdint>

namespace veltrane::base {

namespace {

constexpr char kStdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

constexpr Table MakeTable(const char* chars) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = MakeTable(kStdChars);
constexpr Table kUrlTable = MakeTable(kUrlChars);

Error Illegal(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at), ErrorKind::kInvalid);
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool pad) {
  const char* chars = alphabet == Base64Alphabet::kStd ? kStdChars : kUrlChars;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += chars[v >> 6 & 63];
    out += chars[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += chars[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, bool pad) {
  const Table& table = alphabet == Base64Alphabet::kStd ? kStdTable : kUrlTable;
  size_t n = text.size();
  size_t body = n;
  if (pad) {
    if (n % 4 != 0) return Fail(Illegal(n - n % 4));
    if (n >= 1 && text[n - 1] == '=') body--;
    if (n >= 2 && text[n - 2] == '=') body--;
  } else if (n % 4 == 1) {
    return Fail(Illegal(n - 1));
  }
  std::string out;
  out.reserve(body / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; i++) {
    int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail(Illegal(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero: a text has exactly one canonical decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(Illegal(body - 1));
  if (pad && body % 4 == 1) return Fail(Illegal(body));
  return out;
}

}  // namespace veltrane::base
