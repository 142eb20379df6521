// Crc32c: the CRC32c (Castagnoli) checksum that SCTP packets carry (base/crc32c.h),
// and the sealing of a packet with it. Stateless; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltrane::rtc {

// The checksum of len bytes, as SCTP stores it in its common header (the
// little-endian value of the final, inverted register).
uint32_t Crc32c(const uint8_t* data, size_t len);

// Fills in the checksum of one SCTP packet (its header's checksum field is
// zeroed first). Packets shorter than the 12-byte common header are left alone.
void SealSctpPacket(uint8_t* packet, size_t len);

}  // namespace veltrane::rtc
