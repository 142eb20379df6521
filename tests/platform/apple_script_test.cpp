#include <gtest/gtest.h>

#include <ostream>

#include "platform/desktop_mac.h"

namespace veltrane::platform {
namespace {

struct QuoteCase {
  std::string Label;
  std::string Text;
  std::string Want;
};
void PrintTo(const QuoteCase& c, std::ostream* os) {
  *os << c.Label;
}

class AppleScriptLiteral : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(AppleScriptLiteral, QuotesBackslashesAndDoubleQuotesInOnePass) {
  EXPECT_EQ(AppleScriptText(GetParam().Text), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(
    platform, AppleScriptLiteral,
    ::testing::Values(QuoteCase{"Empty", "", R"("")"}, QuoteCase{"Plain", "plain", R"("plain")"},
                      QuoteCase{"DoubleQuotes", R"(say "hi")", R"("say \"hi\"")"},
                      QuoteCase{"Backslash", R"(C:\dir)", R"("C:\\dir")"},
                      // One pass: the backslash put before a quote is not doubled again.
                      QuoteCase{"BackslashThenQuote", R"(\")", R"("\\\"")"},
                      QuoteCase{"TwoBackslashes", R"(\\)", R"("\\\\")"},
                      QuoteCase{"OtherTextUntouched", "選擇「資料夾」\n'single'",
                                "\"選擇「資料夾」\n'single'\""}),
    [](const auto& info) { return info.param.Label; });

}  // namespace
}  // namespace veltrane::platform
