#include "platform/install_linux.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>

#include "platform/install.h"
#include "platform/install_parts.h"
#include "temp_home.h"

namespace veltrane::platform {
namespace {

constexpr const char* kVersion = "0.7.1";

struct ExecCase {
  std::string Label;
  std::string Arg;
  std::string Want;  // as the entry's line holds it, written out by hand
};
void PrintTo(const ExecCase& c, std::ostream* os) {
  *os << c.Label;
}

class ExecQuoting : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecQuoting, ReservedCharactersAreQuotedAndEscapedTwice) {
  EXPECT_EQ(DesktopExecArg(GetParam().Arg), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(platform, ExecQuoting,
                         ::testing::Values(ExecCase{"Plain", "/home/a/.local/bin/veltrane",
                                                    "/home/a/.local/bin/veltrane"},
                                           ExecCase{"Space", "/home/a b/v", R"("/home/a b/v")"},
                                           ExecCase{"Ampersand", "/x/R&D/v", R"("/x/R&D/v")"},
                                           ExecCase{"DoubleQuote", "/x/say \"hi\"/v",
                                                    R"("/x/say \\"hi\\"/v")"},
                                           ExecCase{"Backslash", R"(/x/a\b/v)", R"("/x/a\\\\b/v")"},
                                           ExecCase{"Dollar", "/x/$HOME/v", R"("/x/\\$HOME/v")"},
                                           ExecCase{"Backtick", "/x/a`b", R"("/x/a\\`b")"},
                                           ExecCase{"Percent", "/x/100%/v", "/x/100%%/v"},
                                           ExecCase{"LineEnd", "/x/new\nline", R"("/x/new\nline")"},
                                           ExecCase{"Semicolon", "/x/a;b", R"("/x/a;b")"}),
                         [](const auto& info) { return info.param.Label; });

struct VersionCase {
  std::string A, B;
  int Want;  // sign of the comparison
};

TEST(InstallVersions, OrderNumericallyWithSuffixesFirst) {
  const VersionCase cases[] = {
      {"0.7.1", "0.7.1", 0},     {"0.7.0", "0.7.1", -1},     {"0.10.0", "0.9.9", 1},
      {"1", "0.9.9", 1},         {"0.7", "0.7.0", 0},        {"0.7.1-dev", "0.7.1", -1},
      {"0.7.2-dev", "0.7.1", 1}, {"0.7.1-a", "0.7.1-b", -1},
  };
  for (const auto& c : cases) {
    int got = parts::CompareVersions(c.A, c.B);
    EXPECT_EQ((got > 0) - (got < 0), c.Want) << c.A << " vs " << c.B;
  }
}

TEST(InstallVersions, ReadFromTheFileWithoutRunningIt) {
  TempHome h;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {FakeExe("0.8.0", "x"), "0.8.0"},
      {FakeExe("", "x"), std::nullopt},
      // A bare mark (as the reading code's own copy of it) is skipped.
      {std::string(VELTRANE_VERSION_MARK) + '\0' + FakeExe("0.6.2-dev", "x"), "0.6.2-dev"},
      // Large files are read in pieces of 1 MiB: a mark across the border of two, and
      // one far in.
      {std::string((1 << 20) - 12, 'x') + FakeExe("0.9.0", "x"), "0.9.0"},
      {std::string((5 << 20) / 2, 'x') + FakeExe("0.9.1", "x"), "0.9.1"},
  };
  for (const auto& [data, want] : cases) {
    WriteFile(h.Root() + "/exe", data);
    EXPECT_EQ(parts::ExecutableVersion(h.Root() + "/exe"), want);
  }
  EXPECT_EQ(parts::ExecutableVersion(h.Root() + "/missing"), std::nullopt);
}

TEST(InstallPlacesFromEnvironment, TakeAbsoluteXdgDirectoriesOnly) {
  TempHome h;
  auto p = PlacesFromEnvironment("p2", kVersion);
  EXPECT_EQ(p.Home, h.Home());
  EXPECT_EQ(p.ConfigHome, h.Home() + "/cfg");
  EXPECT_EQ(p.DataHome, h.Home() + "/data");
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  ::unsetenv("XDG_DATA_HOME");
  p = PlacesFromEnvironment("p2", kVersion);
  EXPECT_EQ(p.ConfigHome, h.Home() + "/.config");
  EXPECT_EQ(p.DataHome, h.Home() + "/.local/share");
  EXPECT_EQ(AgentLabel(""), "app.veltrane");
  EXPECT_EQ(AgentLabel(p.Profile), "app.veltrane.p2");
}

enum class Want { kNew, kOld, kError, kPackaged };

struct PlaceCase {
  std::string Label;
  std::optional<std::string> Installed;  // the installed copy's version ("": no mark)
  bool FailRename = false;
  platform::Want Want = Want::kNew;
};
void PrintTo(const PlaceCase& c, std::ostream* os) {
  *os << c.Label;
}

class LinuxInstall : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(LinuxInstall, PlacesOnlyWhatIsNotOlderAndWritesStableEntries) {
  const auto& c = GetParam();
  TempHome h;
  const std::string target = h.Home() + "/.local/bin/veltrane";
  const std::string autostart = h.Home() + "/cfg/autostart/app.veltrane.desktop";
  const std::string menu = h.Home() + "/data/applications/app.veltrane.desktop";
  const std::string newExe = FakeExe(kVersion, "new"),
                    oldExe = FakeExe(c.Installed.value_or(""), "old");
  auto places = PlacesFromEnvironment("", kVersion);
  std::string src = h.Root() + "/Down loads & more/veltrane";
  if (c.Want == Want::kPackaged) {
    places.PackageDirs = {h.Root() + "/usr/"};
    src = h.Root() + "/usr/bin/veltrane";
  }
  WriteFile(src, newExe);
  if (c.Installed) WriteFile(target, oldExe);
  if (c.FailRename) {
    places.Rename = [](const std::string&, const std::string&) {
      errno = EACCES;
      return -1;
    };
  }
  auto installer = LinuxInstaller(places);
  auto got = installer->Install(src);

  if (c.Want == Want::kError) {
    EXPECT_FALSE(got);
    EXPECT_EQ(ReadAll(target), oldExe);
    EXPECT_TRUE(NamesStarting(h.Home() + "/.local/bin", ".veltrane-").empty());
    EXPECT_FALSE(Exists(autostart));
    EXPECT_FALSE(installer->StartupInstalled());
    return;
  }
  const std::string wantExe = c.Want == Want::kPackaged ? src : target;
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, wantExe);
  EXPECT_EQ(ReadAll(src), newExe);  // the running copy is never touched
  std::vector<std::string> written = {autostart};
  if (c.Want == Want::kPackaged) {
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists(menu));
  } else {
    EXPECT_EQ(ReadAll(target), c.Want == Want::kNew ? newExe : oldExe);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    if (c.Want == Want::kNew) {
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    EXPECT_TRUE(NamesStarting(h.Home() + "/.local/bin", ".veltrane-").empty());
    EXPECT_EQ(ReadAll(menu), MenuEntry(wantExe, ""));
    written.insert(written.end(), {target, menu});
  }
  auto entry = ReadAll(autostart);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, AutostartEntry(wantExe, ""));
  EXPECT_NE(entry->find("\nExec=" + DesktopExecArg(wantExe) + " --background\n"),
            std::string::npos);
  EXPECT_TRUE(installer->StartupInstalled());

  // A second start finds everything in place and rewrites nothing.
  for (const auto& path : written) Age(path);
  auto again = installer->Install(src);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, wantExe);
  for (const auto& path : written) EXPECT_TRUE(Aged(path)) << path << " was rewritten";
}

INSTANTIATE_TEST_SUITE_P(
    platform, LinuxInstall,
    ::testing::Values(PlaceCase{"NotInstalled", std::nullopt, false, Want::kNew},
                      PlaceCase{"SameVersionKept", kVersion, false, Want::kOld},
                      PlaceCase{"OlderReplaced", "0.7.0", false, Want::kNew},
                      PlaceCase{"DevBuildOfSameVersionReplaced", "0.7.1-dev", false, Want::kNew},
                      PlaceCase{"UnmarkedReplaced", "", false, Want::kNew},
                      PlaceCase{"NewerKept", "0.10.0", false, Want::kOld},
                      PlaceCase{"FailedRenameLeavesTheOld", "0.7.0", true, Want::kError},
                      PlaceCase{"FromAPackage", std::nullopt, false, Want::kPackaged}),
    [](const auto& info) { return info.param.Label; });

TEST(LinuxInstallProfiles, LabelsLieSideBySide) {
  TempHome h;
  const std::string src = h.Root() + "/veltrane";
  WriteFile(src, FakeExe(kVersion, "new"));
  auto plain = LinuxInstaller(PlacesFromEnvironment("", kVersion));
  auto p2 = LinuxInstaller(PlacesFromEnvironment("p2", kVersion));
  ASSERT_TRUE(plain->Install(src));
  ASSERT_TRUE(p2->Install(src));
  const std::string dir = h.Home() + "/cfg/autostart/";
  EXPECT_EQ(ReadAll(dir + "app.veltrane.desktop"),
            AutostartEntry(h.Home() + "/.local/bin/veltrane", ""));
  auto entry = ReadAll(dir + "app.veltrane.p2.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nName=Veltrane (p2)\n"), std::string::npos);
  EXPECT_TRUE(Exists(h.Home() + "/data/applications/app.veltrane.p2.desktop"));

  // Removing one profile leaves the other, and the executable they share.
  ASSERT_TRUE(p2->Uninstall(src));
  EXPECT_FALSE(p2->StartupInstalled());
  EXPECT_FALSE(Exists(h.Home() + "/data/applications/app.veltrane.p2.desktop"));
  EXPECT_TRUE(plain->StartupInstalled());
  EXPECT_TRUE(Exists(h.Home() + "/data/applications/app.veltrane.desktop"));
  EXPECT_TRUE(Exists(h.Home() + "/.local/bin/veltrane"));
}

TEST(LinuxStartupInstalled, ReadsTheAutostartEntry) {
  TempHome h;
  auto installer = LinuxInstaller(PlacesFromEnvironment("", kVersion));
  EXPECT_FALSE(installer->StartupInstalled());
  const std::string path = h.Home() + "/cfg/autostart/app.veltrane.desktop";
  WriteFile(path, AutostartEntry("/usr/bin/veltrane", ""), 0644);
  EXPECT_TRUE(installer->StartupInstalled());
  WriteFile(path, AutostartEntry("/usr/bin/veltrane", "") + "Hidden=true\n", 0644);
  EXPECT_FALSE(installer->StartupInstalled());
}

struct UninstallCase {
  std::string Label;
  bool RunElsewhere;
};
void PrintTo(const UninstallCase& c, std::ostream* os) {
  *os << c.Label;
}

class LinuxUninstall : public ::testing::TestWithParam<UninstallCase> {};

TEST_P(LinuxUninstall, RemovesTheInstalledCopyAndEntriesOnly) {
  TempHome h;
  const std::string src = h.Root() + "/elsewhere/veltrane";
  WriteFile(src, FakeExe(kVersion, "new"));
  auto installer = LinuxInstaller(PlacesFromEnvironment("", kVersion));
  auto installed = installer->Install(src);
  ASSERT_TRUE(installed);
  const std::vector<std::string> others = {h.Home() + "/.local/bin/other",
                                           h.Home() + "/cfg/autostart/other.desktop",
                                           h.Home() + "/data/applications/other.desktop"};
  for (const auto& path : others) WriteFile(path, "other");

  const std::string running = GetParam().RunElsewhere ? src : *installed;
  ASSERT_TRUE(installer->Uninstall(running));
  EXPECT_FALSE(Exists(*installed));
  EXPECT_FALSE(Exists(h.Home() + "/cfg/autostart/app.veltrane.desktop"));
  EXPECT_FALSE(Exists(h.Home() + "/data/applications/app.veltrane.desktop"));
  EXPECT_FALSE(installer->StartupInstalled());
  EXPECT_TRUE(Exists(src));
  for (const auto& path : others) EXPECT_EQ(ReadAll(path), "other") << path;
  // Nothing left to remove is not a failure.
  EXPECT_TRUE(installer->Uninstall(running));
}

INSTANTIATE_TEST_SUITE_P(platform, LinuxUninstall,
                         ::testing::Values(UninstallCase{"RunFromTheInstalledCopy", false},
                                           UninstallCase{"RunFromACopyElsewhere", true}),
                         [](const auto& info) { return info.param.Label; });

// The package's menu entry is the one the program writes for a copy in /usr/bin, so
// that both show the same name, comment and icon; every entry names the icon.
TEST(LinuxEntries, PackageMenuEntryMatchesTheProgramsOwn) {
  auto packaged =
      ReadAll(std::string(VELTRANE_TEST_SOURCE_DIR) + "/packaging/app.veltrane.desktop");
  ASSERT_TRUE(packaged);
  EXPECT_EQ(*packaged, MenuEntry("/usr/bin/veltrane", ""));
  for (const auto& text : {MenuEntry("/x/veltrane", ""), AutostartEntry("/x/veltrane", "p2")}) {
    EXPECT_NE(text.find("\nIcon=app.veltrane\n"), std::string::npos) << text;
  }
}

// A desktop that only records its messages.
class RecordingDesktop : public Desktop {
 public:
  base::Result<std::optional<std::string>> PickFolder(std::string_view) const override {
    return std::nullopt;
  }
  base::Result<std::optional<std::vector<std::string>>> PickFiles(std::string_view,
                                                                  std::string_view) const override {
    return std::nullopt;
  }
  base::Status OpenPath(std::string_view) const override { return base::Ok(); }
  void Tell(std::string_view message) const override { Told.emplace_back(message); }
  mutable std::vector<std::string> Told;
};

TEST(RemoveApp, StopsUninstallsAndTells) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "uninstall fails" : "uninstall succeeds");
    TempHome h;
    const std::string src = h.Root() + "/veltrane";
    WriteFile(src, FakeExe(kVersion, "new"));
    auto installer = LinuxInstaller(PlacesFromEnvironment("", kVersion));
    ASSERT_TRUE(installer->Install(src));
    // A folder in the entry's place cannot be removed as a file.
    const std::string entry = h.Home() + "/cfg/autostart/app.veltrane.desktop";
    if (fails) {
      std::filesystem::remove(entry);
      WriteFile(entry + "/inside", "x");
    }
    std::vector<std::string> steps;
    RecordingDesktop desktop;
    int status = RemoveApp(*installer, desktop, src,
                           {[&] { steps.push_back("stop"); }, [&] { steps.push_back("clear"); }});
    ASSERT_EQ(desktop.Told.size(), 1u);
    if (fails) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(steps, std::vector<std::string>{"stop"});
      EXPECT_TRUE(desktop.Told[0].starts_with("移除時發生問題：")) << desktop.Told[0];
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(steps, (std::vector<std::string>{"stop", "clear"}));
      EXPECT_EQ(desktop.Told[0], "Veltrane 已移除。同步過的資料夾和裡面的檔案都還在原處。");
      EXPECT_FALSE(Exists(h.Home() + "/.local/bin/veltrane"));
    }
  }
}

}  // namespace
}  // namespace veltrane::platform
