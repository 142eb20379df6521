#include "rtc/crc32c.h"

#include <cstring>

#include "base/crc32c.h"

namespace veltrane::rtc {

uint32_t Crc32c(const uint8_t* data, size_t len) {
  return base::Crc32c(data, len);
}

void SealSctpPacket(uint8_t* packet, size_t len) {
  constexpr size_t kChecksumAt = 8, kHeader = 12;
  if (len < kHeader) return;
  std::memset(packet + kChecksumAt, 0, 4);
  uint32_t crc = Crc32c(packet, len);
  std::memcpy(packet + kChecksumAt, &crc, 4);
}

}  // namespace veltrane::rtc
