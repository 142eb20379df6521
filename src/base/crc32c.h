// Crc32c: the CRC32c (Castagnoli) checksum, computed with the processor's CRC
// instruction where there is one and with a table elsewhere. SCTP packets and the
// index journal's frames carry it. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veltrane::base {

// The checksum of len bytes continued from crc, the checksum of the bytes before
// them (0 for none): Crc32c(b, crc32c(a)) is the checksum of a followed by b.
uint32_t Crc32c(const uint8_t* data, size_t len, uint32_t crc = 0);

// The same over the bytes of text.
inline uint32_t Crc32c(std::string_view text, uint32_t crc = 0) {
  return Crc32c(reinterpret_cast<const uint8_t*>(text.data()), text.size(), crc);
}

}  // namespace veltrane::base
