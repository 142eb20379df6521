// The background program as a real process: lock, log, settings, signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "base/file.h"
#include "base/http/client.h"
#include "base/json.h"
#include "support/process.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BuildDir;
using testing::Child;
using testing::Eventually;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtsvcXXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    dir_ = root_ + "/Veltrane";
    env_ = {{"LOCALAPPDATA", root_},
            {"HOME", root_ + "/home"},
            {"VELTRANE_PROFILE", ""},
            {"VELTRANE_LOOPBACK_ONLY", "1"},
            // Not a systemd start, whatever started the tests.
            {"INVOCATION_ID", ""},
            {"JOURNAL_STREAM", ""}};
    // Nothing may leave loopback: the origin is a closed local port.
    ASSERT_TRUE(base::MkdirAll(dir_));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/config.json", R"({"origin":"http://127.0.0.1:9"})"));
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<Child> Start(std::vector<std::string> args = {"--service"}) {
    return std::make_unique<Child>(BuildDir() + "/veltrane", args, env_, root_ + "/out.txt");
  }
  std::string Log() {
    auto t = base::ReadFile(dir_ + "/log.txt");
    return t ? *t : "";
  }
  std::string Out() {
    auto t = base::ReadFile(root_ + "/out.txt");
    return t ? *t : "";
  }
  bool LogHas(const std::string& s) {
    return Eventually([&] { return Log().find(s) != std::string::npos; }, 10s);
  }

  std::string root_, dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(ServiceTest, RunsUnderItsLockUntilSignalled) {
  auto first = Start();
  ASSERT_TRUE(LogHas("msg=\"the background program starts\" version=0.7.1 pid=" +
                     std::to_string(first->Pid()) + " system=linux/"));
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ + "/config.json"); }, 5s));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second background program ends at once, says why on its standard error and
  // writes nothing into the log (the first one's network check is logged first, so
  // that the log holds still).
  ASSERT_TRUE(LogHas("msg=\"network checked\""));
  auto before = Log();
  auto second = Start();
  EXPECT_EQ(second->Wait(5s), 3);
  EXPECT_NE(Out().find("veltrane: Veltrane 的背景程式已經在執行"), std::string::npos) << Out();
  EXPECT_EQ(Log(), before);
  EXPECT_FALSE(first->Wait(100ms));

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10s), 0);
  EXPECT_NE(Log().find("msg=\"the background program ends\" restart=false"), std::string::npos);

  // The lock was released: the next one starts, and SIGINT and SIGHUP end it the
  // same way, with its record withdrawn.
  for (int sig : {SIGINT, SIGHUP}) {
    auto next = Start();
    ASSERT_TRUE(LogHas("pid=" + std::to_string(next->Pid())));
    ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ + "/service.json"); }, 10s));
    next->Signal(sig);
    EXPECT_EQ(next->Wait(10s), 0) << sig;
    EXPECT_FALSE(fs::exists(dir_ + "/service.json")) << sig;
  }
  // Each of the three ended cleanly (index snapshots are saved on that path too).
  auto log = Log();
  size_t ends = 0;
  for (auto at = log.find("msg=\"the background program ends\""); at != std::string::npos;
       at = log.find("msg=\"the background program ends\"", at + 1)) {
    ends++;
  }
  EXPECT_EQ(ends, 3u) << log;
}

TEST_F(ServiceTest, UnreadableSettingsEndTheProgramAndStayUntouched) {
  ASSERT_TRUE(base::MkdirAll(dir_));
  const std::string broken = "{\"room\": \"abc\", oops";
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/config.json", broken));
  auto child = Start();
  EXPECT_EQ(child->Wait(10s), 1);
  EXPECT_NE(Log().find("level=ERROR msg=\"the settings cannot be read\" err="), std::string::npos)
      << Log();
  EXPECT_NE(Out().find("veltrane: 無法讀取設定 " + dir_ + "/config.json："), std::string::npos)
      << Out();
  EXPECT_EQ(*base::ReadFile(dir_ + "/config.json"), broken);
}

TEST_F(ServiceTest, LogRotatesOnlyAboveFiveMiB) {
  ASSERT_TRUE(base::MkdirAll(dir_));
  for (size_t size : {size_t{5242880}, size_t{5242881}}) {
    fs::remove(dir_ + "/log.txt.1");
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/log.txt", std::string(size, 'x')));
    auto child = Start();
    ASSERT_TRUE(LogHas("the background program starts"));
    child->Signal(SIGTERM);
    ASSERT_EQ(child->Wait(10s), 0);
    bool rotated = size > 5242880;
    EXPECT_EQ(fs::exists(dir_ + "/log.txt.1"), rotated) << size;
    if (rotated) {
      EXPECT_EQ(fs::file_size(dir_ + "/log.txt.1"), size);
    }
    EXPECT_EQ(Log().rfind(std::string(10, 'x'), 0) == 0, !rotated) << size;
  }
}

// The marker holds back a start nobody asked for, which says why and ends with a
// status of its own; a start through systemd is the user asking, and runs.
TEST_F(ServiceTest, StoppedMarkerKeepsItFromStartingUnlessSystemdStartsIt) {
  ASSERT_TRUE(base::MkdirAll(dir_));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/stopped", "ended from the notification icon\n"));
  auto child = Start();
  EXPECT_EQ(child->Wait(10s), 4);
  EXPECT_NE(Log().find("msg=\"not starting: Veltrane was ended\""), std::string::npos);
  EXPECT_EQ(Log().find("the background program starts"), std::string::npos);
  EXPECT_NE(Out().find("veltrane: Veltrane 已被結束"), std::string::npos) << Out();

  env_["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  auto started = Start();
  ASSERT_TRUE(LogHas("msg=\"the background program starts\""));
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ + "/service.json"); }, 10s));
  EXPECT_FALSE(fs::exists(dir_ + "/stopped")) << "the user asked for it again";
  started->Signal(SIGTERM);
  EXPECT_EQ(started->Wait(10s), 0);
}

TEST_F(ServiceTest, AnUnusableDataFolderSaysWhy) {
  fs::remove_all(dir_);
  ASSERT_TRUE(base::WriteFileAtomic(dir_, "a file where the data folder goes"));
  auto child = Start();
  EXPECT_EQ(child->Wait(10s), 1);
  EXPECT_NE(Out().find("veltrane: 無法使用資料夾 " + dir_ + "："), std::string::npos) << Out();
}

TEST_F(ServiceTest, FlagsTakeOneOrTwoDashesAndUnknownOnesEndWithTwo) {
  auto bad = Start({"--nonsense"});
  EXPECT_EQ(bad->Wait(5s), 2);
  auto out = *base::ReadFile(root_ + "/out.txt");
  for (auto help :
       {"run the background program",
        "start the background program without opening the settings page",
        "remove the app (the synced folders stay)", "run from here without installing"}) {
    EXPECT_NE(out.find(help), std::string::npos) << help;
  }
  auto single = Start({"-service"});
  ASSERT_TRUE(LogHas("the background program starts"));
  single->Signal(SIGTERM);
  EXPECT_EQ(single->Wait(10s), 0);
}

// The front run from a download folder installs the program, starts it at sign-in
// and in the menu, and runs the installed copy; --uninstall takes back exactly that.
TEST_F(ServiceTest, TheFrontInstallsItselfAndUninstallRemovesExactlyThat) {
  const std::string home = root_ + "/home", downloads = root_ + "/dl & x";
  fs::create_directories(home);
  fs::create_directories(downloads);
  fs::copy_file(BuildDir() + "/veltrane", downloads + "/veltrane");
  env_["XDG_CONFIG_HOME"] = home + "/.config";
  env_["XDG_DATA_HOME"] = home + "/.local/share";
  env_["DISPLAY"] = "";
  env_["WAYLAND_DISPLAY"] = "";
  auto run = [&](std::vector<std::string> args) {
    return std::make_unique<Child>(downloads + "/veltrane", args, env_, root_ + "/out.txt");
  };
  const std::string installed = home + "/.local/bin/veltrane";
  const std::string autostart = home + "/.config/autostart/app.veltrane.desktop";
  const std::string menu = home + "/.local/share/applications/app.veltrane.desktop";

  ASSERT_EQ(run({"--background"})->Wait(40s), 0) << *base::ReadFile(root_ + "/out.txt");
  ASSERT_TRUE(fs::exists(installed));
  EXPECT_EQ(fs::file_size(installed), fs::file_size(downloads + "/veltrane"));
  auto entry = base::ReadFile(autostart);
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("Exec=" + installed + " --background"), std::string::npos) << *entry;
  EXPECT_TRUE(fs::exists(menu));
  // The background program that answers is the installed copy.
  std::string pid;
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = base::ReadFile(dir_ + "/service.json");
        auto at = t ? t->find("\"pid\":") : std::string::npos;
        if (at == std::string::npos) return false;
        pid = std::to_string(std::stol(t->substr(at + 6)));
        return true;
      },
      20s));
  // The detached background program is ended here should a check below fail.
  // (Only while that pid is still the installed program: a pid may be reused.)
  struct EndAtExit {
    pid_t Pid;
    std::string Exe;
    ~EndAtExit() {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(Pid) + "/exe", ec) == Exe)
        ::kill(Pid, SIGTERM);
    }
  } endAtExit{static_cast<pid_t>(std::stol(pid)), installed};
  EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), installed);

  ASSERT_EQ(run({"--uninstall"})->Wait(40s), 0) << *base::ReadFile(root_ + "/out.txt");
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(menu));
  EXPECT_TRUE(fs::exists(downloads + "/veltrane")) << "the copy it ran from stays";
  EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + pid); }, 20s))
      << "the background program ends";
  EXPECT_TRUE(fs::exists(dir_ + "/config.json")) << "the settings stay";
}

// The front opens the page with an address that holds no lasting secret: a one-time
// code, good once. (The opener's command line can be read by every user.)
TEST_F(ServiceTest, TheFrontOpensThePageWithoutItsToken) {
  auto service = Start();
  std::string url;
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = base::ReadFile(dir_ + "/service.json");
        auto j = t ? base::ParseJson(*t) : base::Result<base::Json>(base::Fail("none"));
        if (!j || !j->contains("url")) return false;
        url = (*j)["url"];
        return true;
      },
      20s));
  const std::string origin = url.substr(0, url.find("/s/"));
  const std::string token = url.substr(origin.size() + 3, 32);
  const std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/xdg-open",
                                    "#!/bin/sh\nprintf '%s' \"$*\" > \"$0.args\"\n", 0755));
  env_["PATH"] = bin + ":/usr/bin:/bin";
  env_["DISPLAY"] = "";
  env_["WAYLAND_DISPLAY"] = "";
  ASSERT_EQ(Start({"--portable"})->Wait(40s), 0) << *base::ReadFile(root_ + "/out.txt");
  auto opened = base::ReadFile(bin + "/xdg-open.args");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->starts_with(origin + "/open/")) << *opened;
  EXPECT_EQ(opened->find(token), std::string::npos) << *opened;

  base::http::ClientRequest req;
  req.Url = *opened;
  for (long want : {303L, 404L}) {
    auto res = base::http::Fetch(base::Context::Background(), req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, want) << "the address works once";
  }
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10s), 0);
}

}  // namespace
}  // namespace veltrane
