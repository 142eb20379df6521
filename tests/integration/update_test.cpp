// The self-updater end to end: the real background program, run from an install
// folder of its own, updates itself from the real origin on 127.0.0.1. The new
// version is the built program with only its version text changed, published with
// scripts/publish-release.sh and a key made for the test (accepted because
// VELTRANE_UPDATE_TEST is set). Checks are asked for through the settings API, as the
// page's "check now" button does.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/http/client.h"
#include "base/json.h"
#include "origin/client.h"
#include "support/process.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BuildDir;
using testing::Child;
using testing::Eventually;

constexpr std::string_view kMark = "\001veltrane-version:";

// SHA-256 of a file, streamed (the program is hundreds of megabytes).
std::string Digest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(md), len);
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new version is started by the old one, which then ends: as the subreaper,
    // this test becomes its parent and can end it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string tmpl = ::testing::TempDir() + "vtupdXXXXXX";
    base_ = ::mkdtemp(tmpl.data());
    install_ = base_ + "/install place";
    downloads_ = base_ + "/downloads";
    fs::create_directories(install_);
    fs::create_directories(downloads_);
    fs::create_directories(base_ + "/home");
    exe_ = install_ + "/veltrane";
    fs::copy_file(BuildDir() + "/veltrane", exe_);
    original_ = Digest(exe_);

    key_ = base_ + "/publisher.pem";
    ASSERT_EQ(Run("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", key_}), 0);
    origin_ = std::make_unique<testing::OriginProcess>(
        base_, std::vector<std::string>{"--downloads", downloads_});
    ASSERT_FALSE(origin_->Url().empty());

    dir_ = base_ + "/appdata/Veltrane";
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/config.json")
        << R"({"origin":)" << base::JsonQuote(origin_->Url()) << "}";
    env_ = {{"LOCALAPPDATA", base_ + "/appdata"},
            {"HOME", base_ + "/home"},
            {"VELTRANE_PROFILE", ""},
            {"VELTRANE_LOOPBACK_ONLY", "1"},
            {"VELTRANE_UPDATE_TEST", "1"},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }
  void TearDown() override {
    // The new version, when the test left it running: a child of this test by now.
    if (successor_ > 0) {
      ::kill(successor_, SIGKILL);
      ::waitpid(successor_, nullptr, 0);
    }
    program_.reset();
    origin_.reset();
    fs::remove_all(base_);
  }

  // Runs a tool to its end; its exit status, its output in base_/tool.out.
  int Run(const std::string& program, const std::vector<std::string>& args) {
    fs::remove(base_ + "/tool.out");
    Child c(program, args, {}, base_ + "/tool.out");
    auto st = c.Wait(120s);
    return st ? *st : -1;
  }
  std::string ToolOutput() {
    auto t = base::ReadFile(base_ + "/tool.out");
    return t ? *t : "";
  }

  // Publishes file as version with key; the public key the script names goes to
  // the program's environment.
  void Publish(const std::string& file, const std::string& version, const std::string& key) {
    ASSERT_EQ(
        Run("/bin/bash", {std::string(VELTRANE_TEST_SOURCE_DIR) + "/scripts/publish-release.sh",
                          file, version, downloads_, key, "linux", "amd64"}),
        0)
        << ToolOutput();
    std::string out = ToolOutput();
    auto at = out.find("-DVELTRANE_UPDATE_KEY=");
    ASSERT_NE(at, std::string::npos) << out;
    at += 22;
    if (key == key_) env_["VELTRANE_UPDATE_KEY"] = out.substr(at, out.find(' ', at) - at);
    file_ = downloads_ + "/veltrane-" + version + "-linux-amd64";
    list_ = downloads_ + "/veltrane-manifest-linux-amd64.json";
  }

  // A stand-in for a new version that carries its version but is never run.
  std::string Script(const std::string& version, const std::string& body) {
    std::string path = base_ + "/new-" + version;
    std::string text = "#!/bin/sh\n" + body + "\n# ";
    text += kMark;
    text += version;
    text += '\0';
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0755));
    return path;
  }

  void Start() {
    program_ = std::make_unique<Child>(exe_, std::vector<std::string>{"--service"}, env_,
                                       base_ + "/out.txt");
    ASSERT_TRUE(Eventually([&] { return Info().value("pid", 0) == program_->Pid(); }, 20s))
        << Log();
  }
  base::Json Info() {
    auto t = base::ReadFile(dir_ + "/service.json");
    auto j = t ? base::ParseJson(*t) : base::Result<base::Json>();
    return j && j->is_object() ? *j : base::Json::object();
  }
  std::string Log() {
    auto t = base::ReadFile(dir_ + "/log.txt");
    return t ? *t : "";
  }
  struct Answer {
    long Status = 0;
    base::Json Body;
  };
  Answer Send(const std::string& method, const std::string& action) {
    base::http::ClientRequest req;
    req.Method = method;
    req.Url = Info().value("url", std::string()) + action;
    req.Headers = {{"Content-Type", "application/json"}};
    req.Body = "{}";
    req.HasBody = method == "POST";
    req.Timeout = 120s;
    auto res = base::http::Fetch(base::Context::Background(), req);
    if (!res) return {};
    auto j = base::ParseJson(res->Body);
    return {res->Status, j ? *j : base::Json()};
  }
  // "check now"; the program's own first check may be running at that moment.
  Answer CheckNow() {
    Answer a;
    for (int i = 0; i < 300; i++) {
      a = Send("POST", "api/update/check");
      if (a.Body.value("error", "") != "檢查更新失敗：已經在檢查更新，請稍後再試") break;
      std::this_thread::sleep_for(100ms);
    }
    return a;
  }
  std::vector<std::string> Beside() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string base_, install_, downloads_, dir_, exe_, key_, original_, file_, list_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<testing::OriginProcess> origin_;
  std::unique_ptr<Child> program_;
  pid_t successor_ = -1;
};

TEST_F(UpdateTest, TheNewVersionTakesOverAndTheOldFileGoes) {
  // The new version: the built program with only its version text changed (same
  // length: the first digit below 9 goes up by one).
  std::string bytes = *base::ReadFile(exe_);
  // The mark followed by a version and a NUL, exactly once (the mark's text also
  // stands alone where the installer looks for it).
  std::vector<size_t> marks;
  for (size_t m = bytes.find(kMark); m != std::string::npos; m = bytes.find(kMark, m + 1)) {
    size_t v = m + kMark.size(), end = bytes.find('\0', v);
    std::string text = bytes.substr(v, end - v);
    if (!text.empty() && text.size() <= 64 &&
        text.find_first_not_of(
            "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+") ==
            std::string::npos) {
      marks.push_back(v);
    }
  }
  ASSERT_EQ(marks.size(), 1u);
  const size_t at = marks[0];
  std::string current = bytes.substr(at, bytes.find('\0', at) - at);
  ASSERT_EQ(current.find("-dev"), std::string::npos) << "a development build never updates";
  std::string newer = current;
  auto digit = newer.find_first_of("012345678");
  ASSERT_NE(digit, std::string::npos);
  newer[digit]++;
  bytes.replace(at, current.size(), newer);
  const std::string fresh = base_ + "/veltrane-new";
  ASSERT_TRUE(base::WriteFileAtomic(fresh, bytes, 0755));
  bytes.clear();
  bytes.shrink_to_fit();
  Publish(fresh, newer, key_);

  Start();
  const pid_t oldPid = program_->Pid();
  auto state = Send("GET", "api/state").Body;
  EXPECT_EQ(state["state"]["version"], current);
  EXPECT_FALSE(state["state"]["update"].contains("error"));

  auto checked = CheckNow();
  ASSERT_EQ(checked.Status, 200) << checked.Body.dump() << Log();
  EXPECT_EQ(checked.Body["warning"], "已下載新版本，正在重新啟動");

  // The old program hands over and ends; the new one answers in its place.
  EXPECT_EQ(program_->Wait(120s), 0) << Log();
  ASSERT_TRUE(Eventually(
      [&] {
        successor_ = static_cast<pid_t>(Info().value("pid", 0));
        return successor_ > 0 && successor_ != oldPid &&
               Send("GET", "api/state").Body["state"]["version"] == newer;
      },
      60s))
      << Log();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(successor_) + "/exe"), exe_);
  EXPECT_EQ(Digest(exe_), Digest(fresh));
  std::string log = Log();
  EXPECT_NE(log.find("msg=\"a new version is in place; restarting\" version=" + newer),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the background program ends\" restart=true"), std::string::npos);
  EXPECT_NE(log.find("version=" + newer + " pid=" + std::to_string(successor_)), std::string::npos);
  // The new program removed what the swap left once it answered.
  EXPECT_TRUE(Eventually([&] { return Beside() == std::vector<std::string>{"veltrane"}; }, 10s))
      << ::testing::PrintToString(Beside());
  EXPECT_TRUE(
      Eventually([&] { return Log().find("the new version answers") != std::string::npos; }, 10s));

  // It is the current version now, and ends on request like any other.
  auto again = CheckNow();
  EXPECT_EQ(again.Status, 200);
  EXPECT_EQ(again.Body["warning"], "已是最新版本（" + newer + "）");
  EXPECT_EQ(again.Body["state"]["update"]["state"], "current");
  Send("POST", "api/quit");
  int status = -1;
  EXPECT_EQ(::waitpid(successor_, &status, 0), successor_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  successor_ = -1;
}

TEST_F(UpdateTest, ASpoiledUpdateLeavesTheRunningProgram) {
  const std::string version = "99.0.0";
  struct Case {
    const char* Name;
    std::function<void()> Spoil;
    std::string Error;
    std::string Text;  // what the user reads for it
  };
  auto edit = [](const std::string& path, const std::function<void(std::string&)>& fn) {
    std::string text = *base::ReadFile(path);
    fn(text);
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0755));
  };
  const std::string newFile = Script(version, "exit 0");
  const auto size = static_cast<int64_t>(fs::file_size(newFile));
  const Case cases[] = {
      {"the file grew", [&] { edit(file_, [](std::string& s) { s += 'x'; }); },
       "the download is " + std::to_string(size + 1) + " bytes, not " + std::to_string(size),
       "下載的檔案不完整，沒有安裝"},
      {"the file was cut short",
       [&] { edit(file_, [](std::string& s) { s.resize(s.size() - 7); }); },
       "the download is " + std::to_string(size - 7) + " bytes, not " + std::to_string(size),
       "下載的檔案不完整，沒有安裝"},
      {"the file was altered", [&] { edit(file_, [](std::string& s) { s[12] ^= 1; }); },
       "the download does not match its checksum", "下載的檔案已損毀，沒有安裝"},
      {"the list was altered",
       [&] { edit(list_, [](std::string& s) { s.replace(s.find("99.0.0"), 6, "99.0.1"); }); },
       "the version list is not signed by the publisher", "版本清單的簽章不正確，沒有安裝"},
      {"another key signed it",
       [&] {
         std::string other = base_ + "/other.pem";
         ASSERT_EQ(Run("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", other}), 0);
         Publish(newFile, version, other);
       },
       "the version list is not signed by the publisher", "版本清單的簽章不正確，沒有安裝"},
  };
  Publish(newFile, version, key_);
  Start();
  Child* running = program_.get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Publish(newFile, version, key_);
    c.Spoil();
    auto a = CheckNow();
    EXPECT_EQ(a.Status, 400);
    EXPECT_EQ(a.Body["error"], "檢查更新失敗：" + c.Text);
    auto update = Send("GET", "api/state").Body["state"]["update"];
    EXPECT_EQ(update["state"], "failed");
    EXPECT_EQ(update["error"], c.Error);
    EXPECT_EQ(update["errorText"], c.Text);
    EXPECT_EQ(update["latest"], version);
    EXPECT_GT(update.value("checked", int64_t{0}), 0);
    EXPECT_EQ(Beside(), std::vector<std::string>{"veltrane"});
    EXPECT_EQ(Digest(exe_), original_);
    EXPECT_FALSE(running->Wait(0ms)) << "still running";
    EXPECT_EQ(Info().value("pid", 0), running->Pid());
  }
}

TEST_F(UpdateTest, ANewVersionThatCannotStartIsUndone) {
  const std::string version = "99.0.0";
  Publish(Script(version, "exit 3"), version, key_);
  Start();
  const pid_t pid = program_->Pid();
  auto checked = CheckNow();
  ASSERT_EQ(checked.Status, 200) << checked.Body.dump() << Log();
  EXPECT_EQ(checked.Body["warning"], "已下載新版本，正在重新啟動");

  // The previous executable is put back and started again in the same process.
  ASSERT_TRUE(Eventually(
      [&] {
        std::string log = Log();
        size_t first = log.find("the background program starts");
        return first != std::string::npos &&
               log.find("the background program starts", first + 1) != std::string::npos &&
               Info().value("pid", 0) == pid;
      },
      90s))
      << Log();
  EXPECT_NE(Log().find("msg=\"the new version did not start\" err=\"the new version ended with "
                       "status 3\""),
            std::string::npos)
      << Log();
  EXPECT_EQ(Digest(exe_), original_);
  EXPECT_EQ(Beside(), (std::vector<std::string>{"veltrane", "veltrane.refused"}));

  // That version is not fetched again; the program keeps running as it was.
  auto again = CheckNow();
  EXPECT_EQ(again.Status, 400);
  EXPECT_EQ(again.Body["error"], "檢查更新失敗：新版本無法在這台電腦上啟動，繼續使用目前的版本");
  EXPECT_EQ(Send("GET", "api/state").Body["state"]["update"]["error"],
            "version 99.0.0 did not start on this computer");
  EXPECT_EQ(Digest(exe_), original_);
  EXPECT_FALSE(program_->Wait(0ms));
}

}  // namespace
}  // namespace veltrane
