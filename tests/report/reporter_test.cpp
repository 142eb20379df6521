// Reporter: the day's limits, the marker, the install id, the log tail, the log
// handler and the crash report waiting from the previous run. Reports go to a
// recording client here; the real origin takes them in reports_test.cpp.
#include "report/reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/json.h"
#include "report/files.h"
#include "report/handler.h"

namespace veltrane::report {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// The requests a reporter made, answered with a fixed status.
struct Recorder {
  std::mutex Mu;
  std::vector<base::http::ClientRequest> Requests;
  long Status = 204;

  HttpClient Client() {
    return
        [this](const base::Ctx&,
               const base::http::ClientRequest& req) -> base::Result<base::http::ClientResponse> {
          std::lock_guard lock(Mu);
          Requests.push_back(req);
          return base::http::ClientResponse{Status, ""};
        };
  }
  std::vector<base::Json> Bodies() {
    std::lock_guard lock(Mu);
    std::vector<base::Json> out;
    for (const auto& r : Requests) out.push_back(*base::ParseJson(r.Body));
    return out;
  }
};

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtreportXXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    log_ = dir_ + "/log.txt";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Reporter::Options Options() {
    Reporter::Options o;
    o.Dir = dir_;
    o.Origin = [this] { return origin_; };
    o.Version = "0.7.1";
    o.Hidden = [] { return std::vector<std::string>{"kitchen-pc", "abcd2345ef"}; };
    o.LogFile = log_;
    o.Client = recorder_.Client();
    o.Now = [this] { return system_clock::time_point(std::chrono::seconds(now_.load())); };
    o.RetryPause = std::chrono::milliseconds(0);
    return o;
  }
  void WriteLog(const std::string& text) { std::ofstream(log_, std::ios::binary) << text; }

  std::string dir_, log_;
  std::string origin_ = "http://127.0.0.1:9//";
  std::atomic<int64_t> now_{1796601599};  // 2026-12-06 23:59:59 UTC
  Recorder recorder_;
};

TEST_F(ReporterTest, EachMessageOncePerUTCDayAndTwentyADay) {
  WriteLog("first line\nlast line\n");
  Reporter r(Options());
  r.Error("sync failed on kitchen-pc", "time=x level=ERROR room=abcd2345ef");
  r.Error("sync failed on kitchen-pc", "again");
  for (int i = 2; i <= 21; i++) r.Error("error " + std::to_string(i), "");
  r.Wait();
  auto bodies = recorder_.Bodies();
  ASSERT_EQ(bodies.size(), 20u);
  EXPECT_EQ(recorder_.Requests[0].Url, "http://127.0.0.1:9/api/app-reports");
  EXPECT_EQ(
      recorder_.Requests[0].Headers,
      (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  const base::Json want = {
      {"app", "veltrane"},
      {"platform", "linux"},
      {"kind", "error"},
      {"version", "0.7.1"},
      {"os", "linux amd64"},
      {"process", "service"},
      {"message", "sync failed on <hidden>"},
      {"detail", "time=x level=ERROR room=<hidden>\n\n---- log ----\nfirst line\nlast line"},
      {"installId", InstallID(dir_)}};
  // Each report is posted on a task of its own, in no set order.
  std::set<std::string> messages;
  for (const auto& b : bodies) {
    messages.insert(b["message"]);
    if (b["message"] == want["message"]) {
      EXPECT_EQ(b, want);
    }
  }
  EXPECT_EQ(messages.count("sync failed on <hidden>"), 1u);
  EXPECT_EQ(messages.count("error 20"), 1u);
  EXPECT_EQ(messages.count("error 21"), 0u);  // the 21st of the day

  // A second later it is the next UTC day: both come through once more.
  now_ += 1;
  r.Error("sync failed on kitchen-pc", "");
  r.Error("error 21", "");
  r.Error("error 21", "");
  r.Wait();
  EXPECT_EQ(recorder_.Bodies().size(), 22u);
}

TEST_F(ReporterTest, TheMarkerAndAMissingOriginStopReports) {
  Reporter r(Options());
  ASSERT_TRUE(SetOff(dir_, true));
  EXPECT_TRUE(Off(dir_));
  EXPECT_EQ(*base::ReadFile(dir_ + "/no-error-reports"),
            "Error reports are turned off on this computer.\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/no-error-reports").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r.Error("while off", "");
  r.Wait();
  EXPECT_TRUE(recorder_.Bodies().empty());

  ASSERT_TRUE(SetOff(dir_, false));
  ASSERT_TRUE(SetOff(dir_, false));  // already gone: fine
  EXPECT_FALSE(Off(dir_));
  origin_ = "";
  r.Error("without an origin", "");
  r.Wait();
  EXPECT_TRUE(recorder_.Bodies().empty());
  origin_ = "http://127.0.0.1:9";
  r.Error("while on", "");
  r.Wait();
  EXPECT_EQ(recorder_.Bodies().size(), 1u);
}

TEST_F(ReporterTest, InstallIDIsKeptOrMade) {
  std::string made = InstallID(dir_);
  EXPECT_EQ(made.size(), 22u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(dir_ + "/report-id"), made);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/report-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(InstallID(dir_), made);

  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/report-id", " 0123456789abcdefABCDEF\n"));
  EXPECT_EQ(InstallID(dir_), "0123456789abcdefABCDEF");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/report-id", "0123456789abcdefABCDE"));
  std::string fresh = InstallID(dir_);
  EXPECT_NE(fresh, "0123456789abcdefABCDE");
  EXPECT_EQ(fresh.size(), 22u);
}

TEST_F(ReporterTest, LogTail) {
  EXPECT_EQ(LogTail(""), "");
  EXPECT_EQ(LogTail(dir_ + "/missing"), "");

  WriteLog("a\nb\nc\n\n");
  EXPECT_EQ(LogTail(log_), "a\nb\nc");

  // Short of 24 KiB: every line counts, the last 80 are kept.
  std::string lines;
  for (int i = 1; i <= 100; i++) lines += "line " + std::to_string(i) + "\n";
  WriteLog(lines);
  std::string tail = LogTail(log_);
  EXPECT_EQ(tail.substr(0, 9), "line 21\nl");
  EXPECT_EQ(tail.substr(tail.size() - 8), "line 100");

  // Longer: the window's first line may be cut and is left out.
  std::string big;
  for (int i = 1; i <= 30; i++) big += std::to_string(i % 10) + std::string(998, 'x') + "\n";
  WriteLog(big);
  tail = LogTail(log_);
  EXPECT_TRUE(tail == big.substr(big.size() - 24 * 1000, 24 * 1000 - 1)) << tail.substr(0, 40);
}

TEST_F(ReporterTest, TheHandlerLogsEverythingAndReportsErrors) {
  auto reporter = std::make_shared<Reporter>(Options());
  auto text = std::make_shared<base::TextHandler>(log_, 1 << 20, base::Level::kInfo);
  base::Logger log =
      base::Logger(std::make_shared<Handler>(text, reporter)).With({{"folder", "Pics"}});
  log.Warn("slow disk", {{"err", "timeout"}});
  log.Error("cannot save", {{"err", "open /tmp/x/y: disk full"}});
  reporter->Wait();
  auto bodies = recorder_.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["message"], "cannot save");
  std::string detail = bodies[0]["detail"];
  std::string line =
      "level=ERROR msg=\"cannot save\" folder=<hidden> err=\"open <path> disk full\"";
  auto sep = detail.find("\n\n---- log ----\n");
  ASSERT_NE(sep, std::string::npos) << detail;
  EXPECT_TRUE(detail.substr(0, sep).starts_with("time=")) << detail;
  EXPECT_TRUE(detail.substr(0, sep).ends_with(line)) << detail;
  // The tail holds both records, the error last.
  std::string tail = detail.substr(sep + 16);
  EXPECT_NE(tail.find("level=WARN msg=\"slow disk\" folder=<hidden> err=timeout\n"),
            std::string::npos);
  EXPECT_TRUE(tail.ends_with(line)) << tail;
  EXPECT_NE(base::ReadFile(log_)->find("err=\"open /tmp/x/y: disk full\""), std::string::npos);
}

TEST_F(ReporterTest, ACrashOfTheLastRunIsSentRetriedOrDropped) {
  const std::string crash = "fatal signal 11 (SIGSEGV)\nveltrane 0.7.1\nbacktrace:\n  0x1\n";
  WriteLog("before the crash\n");
  struct Case {
    const char* What;
    long Status;
    bool Off;
    size_t Posts;
    bool PendingStays;
  };
  for (const Case& c :
       {Case{"accepted", 204, false, 1, false}, Case{"refused", 400, false, 1, false},
        Case{"failing", 503, false, 6, true}, Case{"off", 204, true, 0, false}}) {
    recorder_.Requests.clear();
    recorder_.Status = c.Status;
    ASSERT_TRUE(SetOff(dir_, c.Off));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/crash-service.txt", crash));
    Reporter r(Options());
    ASSERT_TRUE(r.CatchCrashes());
    r.Wait();
    EXPECT_EQ(*base::ReadFile(dir_ + "/crash-service.txt"), "") << c.What;
    EXPECT_EQ(fs::exists(dir_ + "/crash-service-pending.txt"), c.PendingStays) << c.What;
    auto bodies = recorder_.Bodies();
    ASSERT_EQ(bodies.size(), c.Posts) << c.What;
    if (c.Posts > 0) {
      EXPECT_EQ(bodies[0]["kind"], "crash");
      EXPECT_EQ(bodies[0]["message"], "fatal signal 11 (SIGSEGV)");
      EXPECT_EQ(bodies[0]["detail"], crash + "\n\n---- log ----\nbefore the crash");
    }
    if (c.PendingStays) {
      // The next start sends it, even with no new crash.
      recorder_.Requests.clear();
      recorder_.Status = 204;
      Reporter next(Options());
      ASSERT_TRUE(next.CatchCrashes());
      next.Wait();
      EXPECT_EQ(recorder_.Bodies().size(), 1u);
      EXPECT_FALSE(fs::exists(dir_ + "/crash-service-pending.txt"));
    }
  }
}

}  // namespace
}  // namespace veltrane::report
