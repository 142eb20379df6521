#include "base/crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::base {
namespace {

TEST(Crc32c, KnownAnswers) {
  EXPECT_EQ(Crc32c(std::string_view("123456789")), 0xE3069283u);
  EXPECT_EQ(Crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(std::string(32, '\xFF')), 0x62A8AB43u);
  EXPECT_EQ(Crc32c(std::string_view()), 0u);
}

// A checksum continued over the next bytes is that of the whole, at every split.
TEST(Crc32c, ContinuesAcrossPieces) {
  std::string text;
  for (int i = 0; i < 100; i++) text += static_cast<char>(i * 37 + 11);
  uint32_t whole = Crc32c(text);
  for (size_t cut = 0; cut <= text.size(); cut++) {
    std::string_view v(text);
    EXPECT_EQ(Crc32c(v.substr(cut), Crc32c(v.substr(0, cut))), whole) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace veltrane::base
