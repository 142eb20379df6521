#include "rtc/crc32c.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace veltrane::rtc {
namespace {

TEST(Crc32c, KnownAnswers) {
  const std::string digits = "123456789";
  EXPECT_EQ(Crc32c(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xE3069283u);
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF);
  EXPECT_EQ(Crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(ones.data(), ones.size()), 0x62A8AB43u);
  EXPECT_EQ(Crc32c(nullptr, 0), 0u);
}

// Every length and alignment around the 8-byte steps agrees with the SCTP
// stack's own implementation, which its peers check packets against.
TEST(Crc32c, AgreesWithTheSctpStack) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(1300);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 8; offset++) {
    for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 63, 100, 1188, 1200, 1291}) {
      uint8_t* p = buf.data() + offset;
      EXPECT_EQ(Crc32c(p, len), usrsctp_crc32c(p, len)) << "offset " << offset << " len " << len;
    }
  }
}

TEST(Crc32c, SealOverwritesTheChecksumField) {
  std::mt19937 rng(11);
  std::vector<uint8_t> packet(1200);
  for (auto& b : packet) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> zeroed = packet;
  std::memset(zeroed.data() + 8, 0, 4);
  uint32_t want = usrsctp_crc32c(zeroed.data(), zeroed.size());
  SealSctpPacket(packet.data(), packet.size());
  uint32_t got;
  std::memcpy(&got, packet.data() + 8, 4);
  EXPECT_EQ(got, want);
  // Only the checksum field changed.
  std::memset(packet.data() + 8, 0, 4);
  EXPECT_EQ(packet, zeroed);

  std::vector<uint8_t> runt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  auto before = runt;
  SealSctpPacket(runt.data(), runt.size());
  EXPECT_EQ(runt, before);
}

}  // namespace
}  // namespace veltrane::rtc
