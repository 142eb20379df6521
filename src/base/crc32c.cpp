#include "base/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace veltrane::base {

namespace {

// The register works inverted: it starts from ~crc and the result is inverted again.

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const uint8_t* p, size_t len,
                                                          uint32_t reg) {
  uint64_t crc = reg;
  for (; len >= 8; p += 8, len -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    crc = _mm_crc32_u64(crc, word);
  }
  auto c = static_cast<uint32_t>(crc);
  for (; len > 0; p++, len--) c = _mm_crc32_u8(c, *p);
  return c;
}

bool HaveHardwareCrc() {
  static const bool kHave = __builtin_cpu_supports("sse4.2");
  return kHave;
}
#endif

// The reflected Castagnoli polynomial.
constexpr uint32_t kPolynomial = 0x82F63B78u;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t Crc32cTable(const uint8_t* p, size_t len, uint32_t reg) {
  for (; len > 0; p++, len--) reg = kTable[(reg ^ *p) & 0xFF] ^ (reg >> 8);
  return reg;
}

}  // namespace

uint32_t Crc32c(const uint8_t* data, size_t len, uint32_t crc) {
  uint32_t reg = ~crc;
#if defined(__x86_64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (HaveHardwareCrc()) return ~Crc32cHardware(data, len, reg);
#endif
  return ~Crc32cTable(data, len, reg);
}

}  // namespace veltrane::base
