// Updater checks against a scripted origin on 127.0.0.1: the version list, the
// download and the swap, and every way they fail without touching the executable.
#include "update/updater.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <future>

#include "base/file.h"
#include "base/json.h"
#include "bucket/scripted_server.h"
#include "support/process.h"
#include "update/signer.h"
#include "update/trial.h"

namespace veltrane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bucket::testing::Reply;
using bucket::testing::ScriptedServer;
using bucket::testing::Seen;

constexpr char kList[] = "veltrane-manifest-linux-amd64.json";

std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  char buf[3];
  for (unsigned char c : md) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string Encode(const Manifest& m) {
  base::OrderedJson j = {{"version", m.Version},
                         {"file", m.File},
                         {"size", m.Size},
                         {"sha256", m.Sha256},
                         {"signature", m.Signature}};
  return j.dump();
}

// Its members are open to the table of spoiled cases below.
class UpdaterTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtupcXXXXXX";
    Dir = ::mkdtemp(tmpl.data());
    Exe = Dir + "/veltrane";
    ASSERT_TRUE(base::WriteFileAtomic(Exe, "old program", 0755));
    // The published file and its list, which each case then spoils in one way.
    Origin.clear();
    ListReply.reset();
    FileMode = Reply::Sending::kWhole;
    Installed.clear();
    File = std::string(100000, 'n') + "new program";
    List = Publisher.Signed(
        {"0.8.0", "veltrane-0.8.0 linux", static_cast<int64_t>(File.size()), Sha256Hex(File), ""},
        kList);
    Server = std::make_unique<ScriptedServer>([this](const Seen& s) { return Answer(s); });
  }
  void TearDown() override {
    Server.reset();
    fs::remove_all(Dir);
  }

  Reply Answer(const Seen& s) {
    if (s.Target == std::string("/downloads/") + kList) {
      return ListReply ? *ListReply : Reply{200, {}, Encode(List), Reply::Sending::kWhole};
    }
    if (s.Target == "/downloads/veltrane-0.8.0%20linux") {
      return Reply{200, {}, File, FileMode};
    }
    return Reply{404, {}, "not found\n", Reply::Sending::kWhole};
  }

  Updater::Options Options() {
    Updater::Options o;
    o.Origin = [this] { return Origin.empty() ? Server->Endpoint() + "//" : Origin; };
    o.Exe = Exe;
    o.Current = "0.7.1";
    o.Installed = [this](const std::string& v) { Installed.push_back(v); };
    o.ManifestName = kList;
    o.PublicKey = Publisher.PublicKey();
    o.Files.RetryPause = 0ms;
    return o;
  }

  int Downloads() {
    int n = 0;
    for (const auto& s : Server->Requests()) n += s.Target.starts_with("/downloads/veltrane-0.8.0");
    return n;
  }

  testing::Signer Publisher{5};
  std::string Dir, Exe, File, Origin;
  Manifest List;
  std::optional<Reply> ListReply;
  Reply::Sending FileMode = Reply::Sending::kWhole;
  std::vector<std::string> Installed;
  std::unique_ptr<ScriptedServer> Server;
};

TEST_F(UpdaterTest, ANewerSignedVersionIsSwappedInAndOnTrial) {
  List.Sha256 = Sha256Hex(File);
  for (char& c : List.Sha256) c = static_cast<char>(std::toupper(c));  // capitals match
  List.Signature = Publisher.Sign(SignedText(kList, List));
  Updater u(Options());
  EXPECT_EQ(u.Status().State, UpdateState::kNone);
  auto got = u.Check(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got);
  EXPECT_EQ(*base::ReadFile(Exe), File);
  EXPECT_EQ(*base::ReadFile(Exe + ".old"), "old program");
  EXPECT_FALSE(fs::exists(Exe + ".new"));
  EXPECT_EQ(fs::status(Exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  auto trial = PendingTrial(Exe);
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->Version, "0.8.0");
  EXPECT_EQ(trial->Aside, Exe + ".old");
  EXPECT_EQ(Installed, std::vector<std::string>{"0.8.0"});
  auto r = u.Status();
  EXPECT_EQ(r.State, UpdateState::kReady);
  EXPECT_EQ(StateName(r.State), "ready");
  EXPECT_EQ(r.Latest, "0.8.0");
  EXPECT_EQ(r.Error, "");
  EXPECT_GT(r.Checked, 0);
  // The list is asked for afresh, past any cache.
  EXPECT_EQ(Server->Requests().front().Header("cache-control"), "no-cache");

  // While that trial waits, a second swap would take the kept executable away.
  Updater again(Options());
  List = Publisher.Signed({"0.9.0", List.File, List.Size, List.Sha256, ""}, kList);
  auto second = again.Check(base::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "the last update has not started yet");
  EXPECT_EQ(*base::ReadFile(Exe + ".old"), "old program");
}

TEST_F(UpdaterTest, TheSameVersionIsCurrentAndNothingIsDownloaded) {
  List = Publisher.Signed({"0.7.1", List.File, List.Size, List.Sha256, ""}, kList);
  Updater u(Options());
  auto got = u.Check(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(u.Status().State, UpdateState::kCurrent);
  EXPECT_EQ(u.Status().Latest, "0.7.1");
  EXPECT_EQ(Downloads(), 0);
  EXPECT_TRUE(Installed.empty());
}

TEST_F(UpdaterTest, EveryFailureLeavesTheExecutableAndShowsItsText) {
  struct Case {
    const char* Name;
    std::function<void(UpdaterTest&)> Spoil;
    std::string Error;   // "" for "any error"
    const char* Latest;  // the report's Latest afterwards
    const char* Text;    // what the user reads for it
  };
  const std::string size = std::to_string(100011);
  const Case cases[] = {
      {"list missing",
       [](UpdaterTest& t) {
         t.ListReply = Reply{404, {}, "", Reply::Sending::kWhole};
       },
       "the version list answered 404", "", "更新伺服器沒有提供版本清單"},
      {"list over 64 KiB",
       [](UpdaterTest& t) {
         std::string body = Encode(t.List);
         body.append(65537 - body.size(), ' ');
         t.ListReply = Reply{200, {}, body, Reply::Sending::kWhole};
       },
       "", "", "更新伺服器的回應不正確"},
      {"file with a slash",
       [](UpdaterTest& t) {
         t.List =
             t.Publisher.Signed({"0.8.0", "../veltrane", t.List.Size, t.List.Sha256, ""}, kList);
       },
       "the version list is incomplete", "", "無法讀取版本清單"},
      {"unsigned", [](UpdaterTest& t) { t.List.Signature = ""; },
       "the version list is not signed by the publisher", "", "版本清單的簽章不正確，沒有安裝"},
      {"signed by another key",
       [](UpdaterTest& t) { t.List = testing::Signer(9).Signed(t.List, kList); },
       "the version list is not signed by the publisher", "", "版本清單的簽章不正確，沒有安裝"},
      {"plain http elsewhere", [](UpdaterTest& t) { t.Origin = "http://192.0.2.1:1"; },
       "updates come only from an https origin, not from http://192.0.2.1:1", "",
       "更新只能來自 HTTPS 網站"},
      {"file missing",
       [](UpdaterTest& t) {
         t.List = t.Publisher.Signed({"0.8.0", "gone", t.List.Size, t.List.Sha256, ""}, kList);
       },
       "the download answered 404", "0.8.0", "無法下載新版本"},
      {"one byte longer",
       [](UpdaterTest& t) {
         t.List =
             t.Publisher.Signed({"0.8.0", t.List.File, t.List.Size - 1, t.List.Sha256, ""}, kList);
       },
       "the download is " + size + " bytes, not 100010", "0.8.0", "下載的檔案不完整，沒有安裝"},
      {"one byte shorter",
       [](UpdaterTest& t) {
         t.List =
             t.Publisher.Signed({"0.8.0", t.List.File, t.List.Size + 1, t.List.Sha256, ""}, kList);
       },
       "the download is " + size + " bytes, not 100012", "0.8.0", "下載的檔案不完整，沒有安裝"},
      {"another digest",
       [](UpdaterTest& t) {
         t.List =
             t.Publisher.Signed({"0.8.0", t.List.File, t.List.Size, Sha256Hex("x"), ""}, kList);
       },
       "the download does not match its checksum", "0.8.0", "下載的檔案已損毀，沒有安裝"},
      {"connection cut", [](UpdaterTest& t) { t.FileMode = Reply::Sending::kShort; }, "", "0.8.0",
       "無法下載新版本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    c.Spoil(*this);
    Updater u(Options());
    auto got = u.Check(base::Context::Background());
    ASSERT_FALSE(got);
    if (!c.Error.empty()) {
      EXPECT_EQ(got.error().Text(), c.Error);
    }
    auto r = u.Status();
    EXPECT_EQ(r.State, UpdateState::kFailed);
    EXPECT_EQ(r.Error, got.error().Text());
    EXPECT_EQ(FailureText(r.Error), c.Text) << r.Error;
    EXPECT_EQ(r.Latest, c.Latest);
    EXPECT_EQ(*base::ReadFile(Exe), "old program");
    EXPECT_FALSE(fs::exists(Exe + ".new"));
    EXPECT_FALSE(fs::exists(Exe + ".old"));
    EXPECT_FALSE(PendingTrial(Exe));
    EXPECT_TRUE(Installed.empty());
  }
}

TEST_F(UpdaterTest, AListOfExactly64KiBIsRead) {
  std::string body = Encode(List);
  body.append(65536 - body.size(), ' ');
  ListReply = Reply{200, {}, body, Reply::Sending::kWhole};
  Updater u(Options());
  auto got = u.Check(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got);
}

TEST_F(UpdaterTest, AFailedListKeepsTheLatestVersionSeenBefore) {
  List = Publisher.Signed({"0.7.1", List.File, List.Size, List.Sha256, ""}, kList);
  Updater u(Options());
  ASSERT_TRUE(u.Check(base::Context::Background()));
  ListReply = Reply{500, {}, "", Reply::Sending::kWhole};
  ASSERT_FALSE(u.Check(base::Context::Background()));
  EXPECT_EQ(u.Status().Latest, "0.7.1");
  EXPECT_EQ(u.Status().Error, "the version list answered 500");
}

TEST_F(UpdaterTest, AVersionThatDidNotStartIsNotTriedAgain) {
  ASSERT_TRUE(base::WriteFileAtomic(Exe + ".refused",
                                    R"({"version":"0.8.0","previous":"0.7.1","aside":""})"));
  Updater u(Options());
  auto got = u.Check(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "version 0.8.0 did not start on this computer");
  EXPECT_EQ(Downloads(), 0);
  // A later version is tried.
  List = Publisher.Signed({"0.8.1", List.File, List.Size, List.Sha256, ""}, kList);
  auto later = u.Check(base::Context::Background());
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_TRUE(*later);
}

TEST_F(UpdaterTest, ASecondCheckWhileOneRunsFailsAtOnceAndChangesNothing) {
  ListReply = Reply{200, {}, "", Reply::Sending::kSilent};
  Updater u(Options());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto first = std::async(std::launch::async, [&] { return u.Check(ctx); });
  ASSERT_TRUE(::veltrane::testing::Eventually([&] { return !Server->Requests().empty(); }, 10s));
  auto second = u.Check(base::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "an update check is already running");
  EXPECT_EQ(u.Status().State, UpdateState::kNone);
  ctx->Cancel();
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(base::ErrorKind::kCanceled)) << ended.error().Text();
  EXPECT_EQ(u.Status().State, UpdateState::kFailed);
}

TEST_F(UpdaterTest, RunChecksAfterItsFirstWaitUntilCancelled) {
  List = Publisher.Signed({"0.7.1", List.File, List.Size, List.Sha256, ""}, kList);
  Updater u(Options());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread run([&] { u.Run(ctx, 1h, 0ms); });
  EXPECT_TRUE(::veltrane::testing::Eventually(
      [&] { return u.Status().State == UpdateState::kCurrent; }, 10s));
  ctx->Cancel();
  run.join();
  EXPECT_EQ(Server->Requests().size(), 1u);
}

}  // namespace
}  // namespace veltrane::update
