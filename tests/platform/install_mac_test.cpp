#include "platform/install_mac.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>

#include "fake_tools.h"
#include "platform/install.h"
#include "temp_home.h"

namespace veltrane::platform {
namespace {

constexpr const char* kVersion = "0.7.1";

// A folder laid out as the program's bundle: the executable, a property list, and a
// link that the copy must keep as a link.
void MakeBundle(const std::string& bundle, const std::string& version, const std::string& body) {
  WriteFile(bundle + "/Contents/MacOS/Veltrane", FakeExe(version, body));
  WriteFile(bundle + "/Contents/Info.plist", "<plist/>\n", 0644);
  std::filesystem::create_directories(bundle + "/Contents/Resources");
  std::filesystem::create_symlink("../Info.plist", bundle + "/Contents/Resources/Info.plist");
}

TEST(MacLaunchAgent, PropertyListByteForByte) {
  // Written out by hand from the agreed layout; the path holds "&", "<" and ">".
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key><string>app.veltrane.p2</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array><string>/Users/a/R&amp;D &lt;x&gt; \"q\"/Veltrane.app/Contents/MacOS/Veltrane"
      "</string><string>--background</string></array>\n"
      "\t<key>RunAtLoad</key><true/>\n"
      "\t<key>AbandonProcessGroup</key><true/>\n"
      "\t<key>ProcessType</key><string>Interactive</string>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(LaunchAgentPlist(AgentLabel("p2"),
                             "/Users/a/R&D <x> \"q\"/Veltrane.app/Contents/MacOS/Veltrane"),
            want);
  EXPECT_EQ(LaunchAgentFile("/Users/a", AgentLabel("p2")),
            "/Users/a/Library/LaunchAgents/app.veltrane.p2.plist");
  EXPECT_EQ(XmlText("&amp;<>"), "&amp;amp;&lt;&gt;");
}

TEST(MacBundle, FoundOnlyInTheBundleLayout) {
  const std::pair<std::string, std::string> bundles[] = {
      {"/x/Veltrane.app/Contents/MacOS/Veltrane", "/x/Veltrane.app"},
      {"/x/Other.app/Contents/MacOS/Veltrane", "/x/Other.app"},
      {"/x/Veltrane/Contents/MacOS/Veltrane", ""},
      {"/x/Veltrane.app/Contents/Bin/Veltrane", ""},
      {"/x/Veltrane.app/Stuff/MacOS/Veltrane", ""},
      {"/usr/bin/veltrane", ""},
  };
  for (const auto& [exe, want] : bundles) EXPECT_EQ(Bundle(exe), want) << exe;
  EXPECT_TRUE(Settled("/Applications/Veltrane.app", "/Users/a"));
  EXPECT_TRUE(Settled("/Users/a/Applications/Veltrane.app", "/Users/a"));
  EXPECT_FALSE(Settled("/Users/a/Downloads/Veltrane.app", "/Users/a"));
  EXPECT_FALSE(Settled("/Applications/Sub/Veltrane.app", "/Users/a"));
  EXPECT_FALSE(Settled("/Applications/Veltrane.app/x.app", ""));
}

enum class From { kDownloads, kHomeApplications, kNoBundle };
enum class Want { kNew, kOld, kError, kInPlace };

struct MacCase {
  std::string Label;
  platform::From From;
  std::optional<std::string> Installed;  // version of a bundle already in ~/Applications
  bool FailRename;
  platform::Want Want;
};
void PrintTo(const MacCase& c, std::ostream* os) {
  *os << c.Label;
}

class MacInstall : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacInstall, PlacesSignsAndWritesTheAgent) {
  const auto& c = GetParam();
  TempHome h;
  FakeTools tools;
  tools.InstallScript("codesign", "exit 0\n");
  const std::string target = h.Home() + "/Applications/Veltrane.app";
  const std::string targetExe = target + "/Contents/MacOS/Veltrane";
  const std::string agent = h.Home() + "/Library/LaunchAgents/app.veltrane.plist";
  std::string exe;
  switch (c.From) {
    case From::kDownloads:
      MakeBundle(h.Home() + "/Downloads/Veltrane 2.app", kVersion, "new");
      exe = h.Home() + "/Downloads/Veltrane 2.app/Contents/MacOS/Veltrane";
      break;
    case From::kHomeApplications:
      MakeBundle(target, kVersion, "new");
      exe = targetExe;
      break;
    case From::kNoBundle:
      exe = h.Home() + "/bin/Veltrane";
      WriteFile(exe, FakeExe(kVersion, "new"));
      break;
  }
  if (c.Installed) MakeBundle(target, *c.Installed, "old");
  auto places = PlacesFromEnvironment("", kVersion);
  if (c.FailRename) {
    places.Rename = [](const std::string&, const std::string&) {
      errno = EXDEV;
      return -1;
    };
  }
  auto installer = MacInstaller(places);
  auto got = installer->Install(exe);

  EXPECT_TRUE(NamesStarting(h.Home() + "/Applications", ".Veltrane-").empty());
  if (c.Want == Want::kError) {
    EXPECT_FALSE(got);
    EXPECT_EQ(ReadAll(targetExe), FakeExe(*c.Installed, "old"));
    EXPECT_EQ(tools.Calls("codesign"), 0u);
    EXPECT_FALSE(Exists(agent));
    return;
  }
  ASSERT_TRUE(got) << got.error().Text();
  const std::string wantExe = c.Want == Want::kInPlace ? exe : targetExe;
  EXPECT_EQ(*got, wantExe);
  if (c.Want == Want::kNew) {
    EXPECT_EQ(ReadAll(targetExe), FakeExe(kVersion, "new"));
    EXPECT_EQ(std::filesystem::read_symlink(target + "/Contents/Resources/Info.plist"),
              "../Info.plist");
    EXPECT_EQ(tools.Calls("codesign"), 1u);
    EXPECT_EQ(tools.Args("codesign"),
              (std::vector<std::string>{"--force", "--deep", "-s", "-", target}));
  } else {
    EXPECT_EQ(tools.Calls("codesign"), 0u);
  }
  if (c.Want == Want::kOld) {
    EXPECT_EQ(ReadAll(targetExe), FakeExe(*c.Installed, "old"));
  }
  EXPECT_EQ(ReadAll(agent), LaunchAgentPlist("app.veltrane", wantExe));
  EXPECT_TRUE(installer->StartupInstalled());

  Age(agent);
  auto again = installer->Install(wantExe);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, wantExe);
  EXPECT_TRUE(Aged(agent)) << "the agent was rewritten";
  EXPECT_LE(tools.Calls("codesign"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    platform, MacInstall,
    ::testing::Values(
        MacCase{"FromDownloads", From::kDownloads, std::nullopt, false, Want::kNew},
        MacCase{"OverAnOlderBundle", From::kDownloads, "0.7.0", false, Want::kNew},
        MacCase{"NewerBundleKept", From::kDownloads, "0.8.0", false, Want::kOld},
        MacCase{"SameVersionKept", From::kDownloads, kVersion, false, Want::kOld},
        MacCase{"FailedRenameLeavesTheOld", From::kDownloads, "0.7.0", true, Want::kError},
        MacCase{"AlreadyInApplications", From::kHomeApplications, std::nullopt, false,
                Want::kInPlace},
        MacCase{"NotInABundle", From::kNoBundle, std::nullopt, false, Want::kInPlace}),
    [](const auto& info) { return info.param.Label; });

TEST(MacUninstall, RemovesTheInstalledBundleNeverTheCopyElsewhere) {
  for (bool runElsewhere : {true, false}) {
    SCOPED_TRACE(runElsewhere ? "run from a copy elsewhere" : "run from the installed bundle");
    TempHome h;
    FakeTools tools;
    tools.InstallScript("codesign", "exit 0\n");
    const std::string copy = h.Home() + "/Downloads/Veltrane.app";
    MakeBundle(copy, kVersion, "new");
    MakeBundle(h.Home() + "/Applications/Other.app", kVersion, "other");
    auto installer = MacInstaller(PlacesFromEnvironment("", kVersion));
    auto installed = installer->Install(copy + "/Contents/MacOS/Veltrane");
    ASSERT_TRUE(installed);
    ASSERT_TRUE(
        installer->Uninstall(runElsewhere ? copy + "/Contents/MacOS/Veltrane" : *installed));
    EXPECT_FALSE(Exists(h.Home() + "/Applications/Veltrane.app"));
    EXPECT_FALSE(installer->StartupInstalled());
    EXPECT_TRUE(Exists(copy + "/Contents/MacOS/Veltrane"));
    EXPECT_TRUE(Exists(h.Home() + "/Applications/Other.app/Contents/MacOS/Veltrane"));
  }
}

TEST(MacAfterUpdate, ResignsOnlyABundle) {
  TempHome h;
  FakeTools tools;
  tools.InstallScript("codesign", "exit 0\n");
  auto installer = MacInstaller(PlacesFromEnvironment("", kVersion));
  installer->AfterUpdate("/opt/tools/bin/Veltrane");
  EXPECT_EQ(tools.Calls("codesign"), 0u);
  installer->AfterUpdate("/Applications/Veltrane.app/Contents/MacOS/Veltrane");
  EXPECT_EQ(tools.Calls("codesign"), 1u);
  EXPECT_EQ(tools.Args("codesign"), (std::vector<std::string>{"--force", "--deep", "-s", "-",
                                                              "/Applications/Veltrane.app"}));
}

}  // namespace
}  // namespace veltrane::platform
