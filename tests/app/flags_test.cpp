#include "cmd/veltrane/flags.h"

#include <gtest/gtest.h>

namespace veltrane::cmd {
namespace {

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> Args;
    bool Service, Quit, Background;
    bool Error;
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
    auto p = ParseFlags(c.Args);
    std::string label = c.Args.empty() ? "" : c.Args[0];
    EXPECT_EQ(p.Flags.Service, c.Service) << label;
    EXPECT_EQ(p.Flags.Quit, c.Quit) << label;
    EXPECT_EQ(p.Flags.Background, c.Background) << label;
    EXPECT_EQ(!p.Error.empty(), c.Error) << label;
  }
  EXPECT_TRUE(ParseFlags({"-h"}).Help);
  EXPECT_NE(Usage("veltrane").find("  -uninstall\n    \tremove the app (the synced folders stay)"),
            std::string::npos);
}

}  // namespace
}  // namespace veltrane::cmd
