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
  std::string label;
  std::string arg;
  std::string want;  // as the entry's line holds it, written out by hand
};
void PrintTo(const ExecCase& c, std::ostream* os) {
  *os << c.label;
}

class ExecQuoting : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecQuoting, ReservedCharactersAreQuotedAndEscapedTwice) {
  EXPECT_EQ(DesktopExecArg(GetParam().arg), GetParam().want);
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
                         [](const auto& info) { return info.param.label; });

struct VersionCase {
  std::string a, b;
  int want;  // sign of the comparison
};

TEST(InstallVersions, OrderNumericallyWithSuffixesFirst) {
  const VersionCase cases[] = {
      {"0.7.1", "0.7.1", 0},     {"0.7.0", "0.7.1", -1},     {"0.10.0", "0.9.9", 1},
      {"1", "0.9.9", 1},         {"0.7", "0.7.0", 0},        {"0.7.1-dev", "0.7.1", -1},
      {"0.7.2-dev", "0.7.1", 1}, {"0.7.1-a", "0.7.1-b", -1},
  };
  for (const auto& c : cases) {
    int got = parts::CompareVersions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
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
    WriteFile(h.root() + "/exe", data);
    EXPECT_EQ(parts::ExecutableVersion(h.root() + "/exe"), want);
  }
  EXPECT_EQ(parts::ExecutableVersion(h.root() + "/missing"), std::nullopt);
}

TEST(InstallPlacesFromEnvironment, TakeAbsoluteXdgDirectoriesOnly) {
  TempHome h;
  auto p = PlacesFromEnvironment("p2", kVersion);
  EXPECT_EQ(p.Home, h.home());
  EXPECT_EQ(p.ConfigHome, h.home() + "/cfg");
  EXPECT_EQ(p.DataHome, h.home() + "/data");
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  ::unsetenv("XDG_DATA_HOME");
  p = PlacesFromEnvironment("p2", kVersion);
  EXPECT_EQ(p.ConfigHome, h.home() + "/.config");
  EXPECT_EQ(p.DataHome, h.home() + "/.local/share");
  EXPECT_EQ(AgentLabel(""), "app.veltrane");
  EXPECT_EQ(AgentLabel(p.Profile), "app.veltrane.p2");
}

enum class Want { kNew, kOld, kError, kPackaged };

struct PlaceCase {
  std::string label;
  std::optional<std::string> installed;  // the installed copy's version ("": no mark)
  bool fail_rename = false;
  Want want = Want::kNew;
};
void PrintTo(const PlaceCase& c, std::ostream* os) {
  *os << c.label;
}

class LinuxInstall : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(LinuxInstall, PlacesOnlyWhatIsNotOlderAndWritesStableEntries) {
  const auto& c = GetParam();
  TempHome h;
  const std::string target = h.home() + "/.local/bin/veltrane";
  const std::string autostart = h.home() + "/cfg/autostart/app.veltrane.desktop";
  const std::string menu = h.home() + "/data/applications/app.veltrane.desktop";
  const std::string new_exe = FakeExe(kVersion, "new"),
                    old_exe = FakeExe(c.installed.value_or(""), "old");
  auto places = PlacesFromEnvironment("", kVersion);
  std::string src = h.root() + "/Down loads & more/veltrane";
  if (c.want == Want::kPackaged) {
    places.PackageDirs = {h.root() + "/usr/"};
    src = h.root() + "/usr/bin/veltrane";
  }
  WriteFile(src, new_exe);
  if (c.installed) WriteFile(target, old_exe);
  if (c.fail_rename) {
    places.Rename = [](const std::string&, const std::string&) {
      errno = EACCES;
      return -1;
    };
  }
  auto installer = LinuxInstaller(places);
  auto got = installer->Install(src);

  if (c.want == Want::kError) {
    EXPECT_FALSE(got);
    EXPECT_EQ(ReadAll(target), old_exe);
    EXPECT_TRUE(NamesStarting(h.home() + "/.local/bin", ".veltrane-").empty());
    EXPECT_FALSE(Exists(autostart));
    EXPECT_FALSE(installer->StartupInstalled());
    return;
  }
  const std::string want_exe = c.want == Want::kPackaged ? src : target;
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want_exe);
  EXPECT_EQ(ReadAll(src), new_exe);  // the running copy is never touched
  std::vector<std::string> written = {autostart};
  if (c.want == Want::kPackaged) {
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists(menu));
  } else {
    EXPECT_EQ(ReadAll(target), c.want == Want::kNew ? new_exe : old_exe);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    if (c.want == Want::kNew) {
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    EXPECT_TRUE(NamesStarting(h.home() + "/.local/bin", ".veltrane-").empty());
    EXPECT_EQ(ReadAll(menu), MenuEntry(want_exe, ""));
    written.insert(written.end(), {target, menu});
  }
  auto entry = ReadAll(autostart);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, AutostartEntry(want_exe, ""));
  EXPECT_NE(entry->find("\nExec=" + DesktopExecArg(want_exe) + " --background\n"),
            std::string::npos);
  EXPECT_TRUE(installer->StartupInstalled());

  // A second start finds everything in place and rewrites nothing.
  for (const auto& path : written) Age(path);
  auto again = installer->Install(src);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, want_exe);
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
    [](const auto& info) { return info.param.label; });

TEST(LinuxInstallProfiles, LabelsLieSideBySide) {
  TempHome h;
  const std::string src = h.root() + "/veltrane";
  WriteFile(src, FakeExe(kVersion, "new"));
  auto plain = LinuxInstaller(PlacesFromEnvironment("", kVersion));
  auto p2 = LinuxInstaller(PlacesFromEnvironment("p2", kVersion));
  ASSERT_TRUE(plain->Install(src));
  ASSERT_TRUE(p2->Install(src));
  const std::string dir = h.home() + "/cfg/autostart/";
  EXPECT_EQ(ReadAll(dir + "app.veltrane.desktop"),
            AutostartEntry(h.home() + "/.local/bin/veltrane", ""));
  auto entry = ReadAll(dir + "app.veltrane.p2.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nName=Veltrane (p2)\n"), std::string::npos);
  EXPECT_TRUE(Exists(h.home() + "/data/applications/app.veltrane.p2.desktop"));

  // Removing one profile leaves the other, and the executable they share.
  ASSERT_TRUE(p2->Uninstall(src));
  EXPECT_FALSE(p2->StartupInstalled());
  EXPECT_FALSE(Exists(h.home() + "/data/applications/app.veltrane.p2.desktop"));
  EXPECT_TRUE(plain->StartupInstalled());
  EXPECT_TRUE(Exists(h.home() + "/data/applications/app.veltrane.desktop"));
  EXPECT_TRUE(Exists(h.home() + "/.local/bin/veltrane"));
}

TEST(LinuxStartupInstalled, ReadsTheAutostartEntry) {
  TempHome h;
  auto installer = LinuxInstaller(PlacesFromEnvironment("", kVersion));
  EXPECT_FALSE(installer->StartupInstalled());
  const std::string path = h.home() + "/cfg/autostart/app.veltrane.desktop";
  WriteFile(path, AutostartEntry("/usr/bin/veltrane", ""), 0644);
  EXPECT_TRUE(installer->StartupInstalled());
  WriteFile(path, AutostartEntry("/usr/bin/veltrane", "") + "Hidden=true\n", 0644);
  EXPECT_FALSE(installer->StartupInstalled());
}

struct UninstallCase {
  std::string label;
  bool run_elsewhere;
};
void PrintTo(const UninstallCase& c, std::ostream* os) {
  *os << c.label;
}

class LinuxUninstall : public ::testing::TestWithParam<UninstallCase> {};

TEST_P(LinuxUninstall, RemovesTheInstalledCopyAndEntriesOnly) {
  TempHome h;
  const std::string src = h.root() + "/elsewhere/veltrane";
  WriteFile(src, FakeExe(kVersion, "new"));
  auto installer = LinuxInstaller(PlacesFromEnvironment("", kVersion));
  auto installed = installer->Install(src);
  ASSERT_TRUE(installed);
  const std::vector<std::string> others = {h.home() + "/.local/bin/other",
                                           h.home() + "/cfg/autostart/other.desktop",
                                           h.home() + "/data/applications/other.desktop"};
  for (const auto& path : others) WriteFile(path, "other");

  const std::string running = GetParam().run_elsewhere ? src : *installed;
  ASSERT_TRUE(installer->Uninstall(running));
  EXPECT_FALSE(Exists(*installed));
  EXPECT_FALSE(Exists(h.home() + "/cfg/autostart/app.veltrane.desktop"));
  EXPECT_FALSE(Exists(h.home() + "/data/applications/app.veltrane.desktop"));
  EXPECT_FALSE(installer->StartupInstalled());
  EXPECT_TRUE(Exists(src));
  for (const auto& path : others) EXPECT_EQ(ReadAll(path), "other") << path;
  // Nothing left to remove is not a failure.
  EXPECT_TRUE(installer->Uninstall(running));
}

INSTANTIATE_TEST_SUITE_P(platform, LinuxUninstall,
                         ::testing::Values(UninstallCase{"RunFromTheInstalledCopy", false},
                                           UninstallCase{"RunFromACopyElsewhere", true}),
                         [](const auto& info) { return info.param.label; });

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
  void Tell(std::string_view message) const override { told.emplace_back(message); }
  mutable std::vector<std::string> told;
};

TEST(RemoveApp, StopsUninstallsAndTells) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "uninstall fails" : "uninstall succeeds");
    TempHome h;
    const std::string src = h.root() + "/veltrane";
    WriteFile(src, FakeExe(kVersion, "new"));
    auto installer = LinuxInstaller(PlacesFromEnvironment("", kVersion));
    ASSERT_TRUE(installer->Install(src));
    // A folder in the entry's place cannot be removed as a file.
    const std::string entry = h.home() + "/cfg/autostart/app.veltrane.desktop";
    if (fails) {
      std::filesystem::remove(entry);
      WriteFile(entry + "/inside", "x");
    }
    std::vector<std::string> steps;
    RecordingDesktop desktop;
    int status = RemoveApp(*installer, desktop, src,
                           {[&] { steps.push_back("stop"); }, [&] { steps.push_back("clear"); }});
    ASSERT_EQ(desktop.told.size(), 1u);
    if (fails) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(steps, std::vector<std::string>{"stop"});
      EXPECT_TRUE(desktop.told[0].starts_with("移除時發生問題：")) << desktop.told[0];
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(steps, (std::vector<std::string>{"stop", "clear"}));
      EXPECT_EQ(desktop.told[0], "Veltrane 已移除。同步過的資料夾和裡面的檔案都還在原處。");
      EXPECT_FALSE(Exists(h.home() + "/.local/bin/veltrane"));
    }
  }
}

}  // namespace
}  // namespace veltrane::platform
