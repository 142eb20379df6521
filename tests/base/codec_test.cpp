#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/random.h"

namespace veltrane::base {
namespace {

TEST(Base64, RoundTripsInBothAlphabets) {
  const std::string data = "\xfb\xff\x00hello\x3e\x3f";
  struct Case {
    Base64Alphabet Alphabet;
    bool Pad;
  } cases[] = {{Base64Alphabet::kStd, true},
               {Base64Alphabet::kStd, false},
               {Base64Alphabet::kUrl, true},
               {Base64Alphabet::kUrl, false}};
  for (auto c : cases) {
    for (size_t n = 0; n <= data.size(); n++) {
      auto enc = Base64Encode(data.substr(0, n), c.Alphabet, c.Pad);
      auto dec = Base64Decode(enc, c.Alphabet, c.Pad);
      ASSERT_TRUE(dec) << enc;
      EXPECT_EQ(*dec, data.substr(0, n));
    }
  }
  EXPECT_EQ(StdEncode("\xfb\xff"), "+/8=");
  EXPECT_EQ(RawUrlEncode("\xfb\xff"), "-_8");
}

TEST(Base64, RejectsWhatIsNotItsForm) {
  EXPECT_EQ(RawUrlDecode("ab+c").error().Text(), "illegal base64 data at input byte 2");
  EXPECT_FALSE(RawUrlDecode("abc="));  // padding in the unpadded form
  EXPECT_FALSE(RawUrlDecode("a"));     // impossible length
  EXPECT_FALSE(RawUrlDecode("-_9"));   // non-zero trailing bits
  EXPECT_FALSE(StdDecode("abc"));      // missing padding
  EXPECT_FALSE(StdDecode("a==="));
}

TEST(Random, TextHasTheEncodedLength) {
  EXPECT_EQ(RandomText(12).size(), 16u);
  EXPECT_EQ(RandomText(24).size(), 32u);
  EXPECT_NE(RandomText(12), RandomText(12));
}

TEST(Json, FieldsMissingAreZeroWrongTypesFail) {
  auto j = ParseJson(R"({"s":"x","n":-3,"u":5,"b":true,"v":{"A":1},"z":null})");
  ASSERT_TRUE(j);
  std::string s = "keep";
  int64_t n = 0;
  uint64_t u = 0;
  bool b = false;
  std::map<std::string, uint64_t> v;
  EXPECT_TRUE(ReadField(*j, "missing", s));
  EXPECT_TRUE(ReadField(*j, "z", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(ReadField(*j, "s", s) && ReadField(*j, "n", n) && ReadField(*j, "u", u) &&
              ReadField(*j, "b", b) && ReadField(*j, "v", v));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, -3);
  EXPECT_EQ(u, 5u);
  EXPECT_TRUE(b);
  EXPECT_EQ(v["A"], 1u);
  EXPECT_FALSE(ReadField(*j, "n", u));  // negative into unsigned
  EXPECT_FALSE(ReadField(*j, "s", n));
  EXPECT_FALSE(ParseJson("{\"a\":\"\xff\"}"));  // ill-formed UTF-8
  EXPECT_FALSE(ParseJson("{"));
}

TEST(Json, NestingDeeperThanTheLimitIsRefused) {
  auto nested = [](size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  struct Case {
    const char* What;
    std::string Text;
    bool Ok;
  };
  const std::vector<Case> cases = {
      {"a hostile depth of arrays", std::string(100000, '['), false},
      {"closed hostile depth", nested(100000), false},
      {"objects one too deep", nested(31, R"({"a":{}})"), false},
      {"exactly the limit", nested(kMaxJsonDepth), true},
      {"arrays one too deep", nested(kMaxJsonDepth + 1), false},
      {"brackets inside a string do not count", "[\"" + std::string(1000, '[') + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]",
       true},
      {"an escaped backslash does end it", "[\"\\\\\"," + nested(kMaxJsonDepth) + "]", false},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.Text);
    EXPECT_EQ(j.has_value(), c.Ok) << c.What;
    if (!c.Ok && !j) {
      EXPECT_EQ(j.error().Kind(), ErrorKind::kInvalid) << c.What;
    }
  }
  EXPECT_TRUE(ParseJson(nested(40), 40));  // a caller may allow more
}

TEST(Json, QuoteEscapesControlCharacters) {
  EXPECT_EQ(JsonQuote("a\"b\\c\n\x01é"), "\"a\\\"b\\\\c\\n\\u0001é\"");
  auto back = ParseJson(JsonQuote("x\x1f\ty"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get<std::string>(), "x\x1f\ty");
}

}  // namespace
}  // namespace veltrane::base
