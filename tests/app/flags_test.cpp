#include "cmd/veltrane/flags.h"

#include <gtest/gtest.h>

namespace veltrane::cmd {
namespace {

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    bool service, quit, background;
    bool error;
  } cases[] = {
      {{"--service"}, true, false, false, false},
      {{"-service"}, true, false, false, false},
      {{"-quit", "--background"}, false, true, true, false},
      {{"--service=false", "-quit=true"}, false, true, false, false},
      {{"--service=maybe"}, false, false, false, true},
      {{"---service"}, false, false, false, true},
      {{"--what"}, false, false, false, true},
      {{"plain", "--what"}, false, false, false, false},  // parsing stops at a non-flag
      {{"--", "--what"}, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto p = ParseFlags(c.args);
    std::string label = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(p.flags.service, c.service) << label;
    EXPECT_EQ(p.flags.quit, c.quit) << label;
    EXPECT_EQ(p.flags.background, c.background) << label;
    EXPECT_EQ(!p.error.empty(), c.error) << label;
  }
  EXPECT_TRUE(ParseFlags({"-h"}).help);
  EXPECT_NE(Usage("veltrane").find("  -uninstall\n    \tremove the app (the synced folders stay)"),
            std::string::npos);
}

}  // namespace
}  // namespace veltrane::cmd
