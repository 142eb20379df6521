// The control message that carries a member's new id to the members whose
// connections outlived its last signalling session.
#include "room/signal.h"

#include <gtest/gtest.h>

namespace veltrane::room {
namespace {

TEST(SignalTest, MemberIDNotice) {
  struct Case {
    const char* Json;
    std::optional<std::string> Want;
  };
  const std::string longest(kMaxMemberID, 'a');
  for (const auto& c : std::vector<Case>{
           {R"({"t":"member","id":"Xv58aZgkuvD4"})", "Xv58aZgkuvD4"},
           {R"({"t":"member","id":""})", std::nullopt},
           {R"({"t":"member"})", std::nullopt},
           {R"({"t":"member","id":7})", std::nullopt},
           {R"({"t":"member","id":null})", std::nullopt},
       }) {
    SCOPED_TRACE(c.Json);
    auto j = base::ParseJson(c.Json);
    ASSERT_TRUE(j);
    EXPECT_EQ(DecodeMemberID(*j), c.Want);
  }
  // The longest id round-trips; one byte more is refused.
  auto back = base::ParseJson(EncodeMemberID(longest));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["t"], "member");
  EXPECT_EQ(DecodeMemberID(*back), longest);
  auto over = base::ParseJson(EncodeMemberID(longest + "a"));
  ASSERT_TRUE(over);
  EXPECT_EQ(DecodeMemberID(*over), std::nullopt);
}

}  // namespace
}  // namespace veltrane::room
