#include "rtc/crc32c.h"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include <usrsctp.h>

namespace veltrane::rtc {

namespace {

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const uint8_t* p, size_t len) {
  uint64_t crc = 0xFFFFFFFFu;
  for (; len >= 8; p += 8, len -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    crc = _mm_crc32_u64(crc, word);
  }
  auto c = static_cast<uint32_t>(crc);
  for (; len > 0; p++, len--) c = _mm_crc32_u8(c, *p);
  return ~c;
}

bool HaveHardwareCrc() {
  static const bool kHave = __builtin_cpu_supports("sse4.2");
  return kHave;
}
#endif

}  // namespace

uint32_t Crc32c(const uint8_t* data, size_t len) {
#if defined(__x86_64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (HaveHardwareCrc()) return Crc32cHardware(data, len);
#endif
  // The SCTP stack's table-driven version.
  return usrsctp_crc32c(const_cast<uint8_t*>(data), len);
}

void SealSctpPacket(uint8_t* packet, size_t len) {
  constexpr size_t kChecksumAt = 8, kHeader = 12;
  if (len < kHeader) return;
  std::memset(packet + kChecksumAt, 0, 4);
  uint32_t crc = Crc32c(packet, len);
  std::memcpy(packet + kChecksumAt, &crc, 4);
}

}  // namespace veltrane::rtc
