#include "app/room_code.h"

#include <gtest/gtest.h>

namespace veltrane::app {
namespace {

TEST(RoomCode, CheckCharactersOfTheWorkedExample) {
  EXPECT_EQ(RoomCheck("abcdefghjk"), "9r");
  // Characters outside the alphabet count by their base-36 value modulo 31.
  EXPECT_EQ(RoomCheck("0"), RoomCheck("a"));    // both 0
  EXPECT_EQ(RoomCheck("i"), RoomCheck("v"));    // both count 18
  EXPECT_EQ(RoomCheck("1o"), RoomCheck("b3"));  // 1 and 24
}

TEST(RoomCode, NewCodesAreValidAndOfTheirLengths) {
  for (int i = 0; i < 200; i++) {
    auto room = NewRoomCode();
    auto share = NewShareCode();
    ASSERT_EQ(room.size(), 12u);
    ASSERT_EQ(share.size(), 22u);
    ASSERT_TRUE(ValidRoom(room)) << room;
    ASSERT_TRUE(ValidRoom(share)) << share;
    ASSERT_EQ(room.find_first_of("ilo01"), std::string::npos) << room;
    ASSERT_FALSE(LegacyRoom(room));
  }
}

TEST(RoomCode, ValidLegacyAndMigrate) {
  std::string base = "abcdefghjk";
  std::string code = base + "9r";
  std::string typo = base + "9s";
  struct Case {
    std::string Code;
    bool Valid, Legacy;
  } cases[] = {
      {code, true, false},
      {typo, false, false},  // 12 characters are never legacy
      {base, false, true},
      {"abcdefg", false, false},             // too short
      {std::string(33, 'b'), false, false},  // too long for legacy
      {std::string(33, 'a'), true, false},   // all zero values: its own check is "aa"
      {"abcdefghjK", false, false},          // upper case
      // Upper case with the right check for the upper-case text ("m7"): only the
      // alphabet refuses it.
      {"ABCDEFGHJKm7", false, false},
      {"abc-efghjk", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidRoom(c.Code), c.Valid) << c.Code;
    EXPECT_EQ(LegacyRoom(c.Code), c.Legacy) << c.Code;
  }
  EXPECT_EQ(MigrateRoom(base), code);
  EXPECT_EQ(MigrateRoom(code), code);
  EXPECT_EQ(MigrateRoom(typo), typo);
  EXPECT_EQ(MigrateRoom(""), "");
}

TEST(RoomCode, EnteredLegacyCodesOnlyUntilTheCutOff) {
  const int64_t cutoff = 1801440000000;  // 2027-02-01T00:00:00Z
  EXPECT_EQ(EnteredRoom("abcdefghjk", cutoff - 1), "abcdefghjk9r");
  EXPECT_EQ(EnteredRoom("abcdefghjk", cutoff), "");
  EXPECT_EQ(EnteredRoom("abcdefghjk9r", cutoff + 1), "abcdefghjk9r");
  EXPECT_EQ(EnteredRoom("abcdefghjkmn", 0), "");   // 12 characters with a wrong check
  EXPECT_EQ(EnteredRoom("abcdefghjkmnp", 0), "");  // legacy, but not 10 characters
}

}  // namespace
}  // namespace veltrane::app
