#include "base/text.h"

#include <gtest/gtest.h>

namespace veltrane::base {
namespace {

TEST(Text, TrimSpaceTakesAsciiWhiteSpaceOffBothEnds) {
  struct Case {
    std::string_view In, Out;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {" \t\r\n\v\f", ""},
           {"  a b  ", "a b"},
           {"\ta\n", "a"},
           {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII
       }) {
    EXPECT_EQ(TrimSpace(c.In), c.Out) << c.In;
  }
}

TEST(Text, LowerFoldsAsciiLettersOnly) {
  EXPECT_EQ(Lower("AbC-Z09@[`{"), "abc-z09@[`{");
  EXPECT_EQ(Lower("\xc3\x84pfel"), "\xc3\x84pfel");  // UTF-8 stays as written
  EXPECT_EQ(Lower('Q'), 'q');
  EXPECT_EQ(Lower('\xc3'), '\xc3');
}

}  // namespace
}  // namespace veltrane::base
