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
    dir_ = ::mkdtemp(tmpl.data());
    exe_ = dir_ + "/veltrane";
    ASSERT_TRUE(base::WriteFileAtomic(exe_, "old program", 0755));
    // The published file and its list, which each case then spoils in one way.
    origin_.clear();
    listReply_.reset();
    fileMode_ = Reply::Mode::kWhole;
    installed_.clear();
    file_ = std::string(100000, 'n') + "new program";
    list_ = publisher_.Signed(
        {"0.8.0", "veltrane-0.8.0 linux", static_cast<int64_t>(file_.size()), Sha256Hex(file_), ""},
        kList);
    server_ = std::make_unique<ScriptedServer>([this](const Seen& s) { return Answer(s); });
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  Reply Answer(const Seen& s) {
    if (s.target == std::string("/downloads/") + kList) {
      return listReply_ ? *listReply_ : Reply{200, {}, Encode(list_), Reply::Mode::kWhole};
    }
    if (s.target == "/downloads/veltrane-0.8.0%20linux") {
      return Reply{200, {}, file_, fileMode_};
    }
    return Reply{404, {}, "not found\n", Reply::Mode::kWhole};
  }

  Updater::Options Options() {
    Updater::Options o;
    o.Origin = [this] { return origin_.empty() ? server_->endpoint() + "//" : origin_; };
    o.Exe = exe_;
    o.Current = "0.7.1";
    o.Installed = [this](const std::string& v) { installed_.push_back(v); };
    o.ManifestName = kList;
    o.PublicKey = publisher_.PublicKey();
    o.Files.RetryPause = 0ms;
    return o;
  }

  int Downloads() {
    int n = 0;
    for (const auto& s : server_->seen()) n += s.target.starts_with("/downloads/veltrane-0.8.0");
    return n;
  }

  testing::Signer publisher_{5};
  std::string dir_, exe_, file_, origin_;
  Manifest list_;
  std::optional<Reply> listReply_;
  Reply::Mode fileMode_ = Reply::Mode::kWhole;
  std::vector<std::string> installed_;
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(UpdaterTest, ANewerSignedVersionIsSwappedInAndOnTrial) {
  list_.Sha256 = Sha256Hex(file_);
  for (char& c : list_.Sha256) c = static_cast<char>(std::toupper(c));  // capitals match
  list_.Signature = publisher_.Sign(SignedText(kList, list_));
  Updater u(Options());
  EXPECT_EQ(u.Status().State, UpdateState::kNone);
  auto got = u.Check(base::Context::Background());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got);
  EXPECT_EQ(*base::ReadFile(exe_), file_);
  EXPECT_EQ(*base::ReadFile(exe_ + ".old"), "old program");
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  auto trial = PendingTrial(exe_);
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->Version, "0.8.0");
  EXPECT_EQ(trial->Aside, exe_ + ".old");
  EXPECT_EQ(installed_, std::vector<std::string>{"0.8.0"});
  auto r = u.Status();
  EXPECT_EQ(r.State, UpdateState::kReady);
  EXPECT_EQ(StateName(r.State), "ready");
  EXPECT_EQ(r.Latest, "0.8.0");
  EXPECT_EQ(r.Error, "");
  EXPECT_GT(r.Checked, 0);
  // The list is asked for afresh, past any cache.
  EXPECT_EQ(server_->seen().front().Header("cache-control"), "no-cache");

  // While that trial waits, a second swap would take the kept executable away.
  Updater again(Options());
  list_ = publisher_.Signed({"0.9.0", list_.File, list_.Size, list_.Sha256, ""}, kList);
  auto second = again.Check(base::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "the last update has not started yet");
  EXPECT_EQ(*base::ReadFile(exe_ + ".old"), "old program");
}

TEST_F(UpdaterTest, TheSameVersionIsCurrentAndNothingIsDownloaded) {
  list_ = publisher_.Signed({"0.7.1", list_.File, list_.Size, list_.Sha256, ""}, kList);
  Updater u(Options());
  auto got = u.Check(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(u.Status().State, UpdateState::kCurrent);
  EXPECT_EQ(u.Status().Latest, "0.7.1");
  EXPECT_EQ(Downloads(), 0);
  EXPECT_TRUE(installed_.empty());
}

TEST_F(UpdaterTest, EveryFailureLeavesTheExecutableAndShowsItsText) {
  struct Case {
    const char* name;
    std::function<void(UpdaterTest&)> spoil;
    std::string error;   // "" for "any error"
    const char* latest;  // the report's Latest afterwards
    const char* text;    // what the user reads for it
  };
  const std::string size = std::to_string(100011);
  const Case cases[] = {
      {"list missing",
       [](UpdaterTest& t) {
         t.listReply_ = Reply{404, {}, "", Reply::Mode::kWhole};
       },
       "the version list answered 404", "", "更新伺服器沒有提供版本清單"},
      {"list over 64 KiB",
       [](UpdaterTest& t) {
         std::string body = Encode(t.list_);
         body.append(65537 - body.size(), ' ');
         t.listReply_ = Reply{200, {}, body, Reply::Mode::kWhole};
       },
       "", "", "更新伺服器的回應不正確"},
      {"file with a slash",
       [](UpdaterTest& t) {
         t.list_ =
             t.publisher_.Signed({"0.8.0", "../veltrane", t.list_.Size, t.list_.Sha256, ""}, kList);
       },
       "the version list is incomplete", "", "無法讀取版本清單"},
      {"unsigned", [](UpdaterTest& t) { t.list_.Signature = ""; },
       "the version list is not signed by the publisher", "", "版本清單的簽章不正確，沒有安裝"},
      {"signed by another key",
       [](UpdaterTest& t) { t.list_ = testing::Signer(9).Signed(t.list_, kList); },
       "the version list is not signed by the publisher", "", "版本清單的簽章不正確，沒有安裝"},
      {"plain http elsewhere", [](UpdaterTest& t) { t.origin_ = "http://192.0.2.1:1"; },
       "updates come only from an https origin, not from http://192.0.2.1:1", "",
       "更新只能來自 HTTPS 網站"},
      {"file missing",
       [](UpdaterTest& t) {
         t.list_ = t.publisher_.Signed({"0.8.0", "gone", t.list_.Size, t.list_.Sha256, ""}, kList);
       },
       "the download answered 404", "0.8.0", "無法下載新版本"},
      {"one byte longer",
       [](UpdaterTest& t) {
         t.list_ = t.publisher_.Signed(
             {"0.8.0", t.list_.File, t.list_.Size - 1, t.list_.Sha256, ""}, kList);
       },
       "the download is " + size + " bytes, not 100010", "0.8.0", "下載的檔案不完整，沒有安裝"},
      {"one byte shorter",
       [](UpdaterTest& t) {
         t.list_ = t.publisher_.Signed(
             {"0.8.0", t.list_.File, t.list_.Size + 1, t.list_.Sha256, ""}, kList);
       },
       "the download is " + size + " bytes, not 100012", "0.8.0", "下載的檔案不完整，沒有安裝"},
      {"another digest",
       [](UpdaterTest& t) {
         t.list_ =
             t.publisher_.Signed({"0.8.0", t.list_.File, t.list_.Size, Sha256Hex("x"), ""}, kList);
       },
       "the download does not match its checksum", "0.8.0", "下載的檔案已損毀，沒有安裝"},
      {"connection cut", [](UpdaterTest& t) { t.fileMode_ = Reply::Mode::kShort; }, "", "0.8.0",
       "無法下載新版本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.spoil(*this);
    Updater u(Options());
    auto got = u.Check(base::Context::Background());
    ASSERT_FALSE(got);
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
    }
    auto r = u.Status();
    EXPECT_EQ(r.State, UpdateState::kFailed);
    EXPECT_EQ(r.Error, got.error().text());
    EXPECT_EQ(FailureText(r.Error), c.text) << r.Error;
    EXPECT_EQ(r.Latest, c.latest);
    EXPECT_EQ(*base::ReadFile(exe_), "old program");
    EXPECT_FALSE(fs::exists(exe_ + ".new"));
    EXPECT_FALSE(fs::exists(exe_ + ".old"));
    EXPECT_FALSE(PendingTrial(exe_));
    EXPECT_TRUE(installed_.empty());
  }
}

TEST_F(UpdaterTest, AListOfExactly64KiBIsRead) {
  std::string body = Encode(list_);
  body.append(65536 - body.size(), ' ');
  listReply_ = Reply{200, {}, body, Reply::Mode::kWhole};
  Updater u(Options());
  auto got = u.Check(base::Context::Background());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got);
}

TEST_F(UpdaterTest, AFailedListKeepsTheLatestVersionSeenBefore) {
  list_ = publisher_.Signed({"0.7.1", list_.File, list_.Size, list_.Sha256, ""}, kList);
  Updater u(Options());
  ASSERT_TRUE(u.Check(base::Context::Background()));
  listReply_ = Reply{500, {}, "", Reply::Mode::kWhole};
  ASSERT_FALSE(u.Check(base::Context::Background()));
  EXPECT_EQ(u.Status().Latest, "0.7.1");
  EXPECT_EQ(u.Status().Error, "the version list answered 500");
}

TEST_F(UpdaterTest, AVersionThatDidNotStartIsNotTriedAgain) {
  ASSERT_TRUE(base::WriteFileAtomic(exe_ + ".refused",
                                    R"({"version":"0.8.0","previous":"0.7.1","aside":""})"));
  Updater u(Options());
  auto got = u.Check(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "version 0.8.0 did not start on this computer");
  EXPECT_EQ(Downloads(), 0);
  // A later version is tried.
  list_ = publisher_.Signed({"0.8.1", list_.File, list_.Size, list_.Sha256, ""}, kList);
  auto later = u.Check(base::Context::Background());
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_TRUE(*later);
}

TEST_F(UpdaterTest, ASecondCheckWhileOneRunsFailsAtOnceAndChangesNothing) {
  listReply_ = Reply{200, {}, "", Reply::Mode::kSilent};
  Updater u(Options());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto first = std::async(std::launch::async, [&] { return u.Check(ctx); });
  ASSERT_TRUE(::veltrane::testing::Eventually([&] { return !server_->seen().empty(); }, 10s));
  auto second = u.Check(base::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "an update check is already running");
  EXPECT_EQ(u.Status().State, UpdateState::kNone);
  ctx->Cancel();
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(base::ErrorKind::kCanceled)) << ended.error().text();
  EXPECT_EQ(u.Status().State, UpdateState::kFailed);
}

TEST_F(UpdaterTest, RunChecksAfterItsFirstWaitUntilCancelled) {
  list_ = publisher_.Signed({"0.7.1", list_.File, list_.Size, list_.Sha256, ""}, kList);
  Updater u(Options());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread run([&] { u.Run(ctx, 1h, 0ms); });
  EXPECT_TRUE(::veltrane::testing::Eventually(
      [&] { return u.Status().State == UpdateState::kCurrent; }, 10s));
  ctx->Cancel();
  run.join();
  EXPECT_EQ(server_->seen().size(), 1u);
}

}  // namespace
}  // namespace veltrane::update
