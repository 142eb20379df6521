// Error and crash reports end to end: the real background program sends them to the
// real origin on 127.0.0.1, whose intake appends them to its report file.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "app/room_code.h"
#include "base/file.h"
#include "base/json.h"
#include "integration/computer.h"
#include "origin/client.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::OriginProcess;

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtrepXXXXXX";
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    if (pc_ && pc_->Service) {
      pc_->Service->Signal(SIGTERM);
      pc_->Service->Wait(20s);
    }
    if (origin_) {
      origin_->Process().Signal(SIGTERM);
      EXPECT_EQ(origin_->Process().Wait(20s), 0) << origin_->Output();
    }
    fs::remove_all(root_);
  }

  void StartOrigin(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--reports", root_ + "/reports.jsonl"};
    args.insert(args.end(), extra.begin(), extra.end());
    origin_ = std::make_unique<OriginProcess>(root_, args);
    ASSERT_NE(origin_->Port(), 0) << origin_->Output();
  }
  // One computer of the test, making reports although this may be a development build.
  void MakeComputer(const base::Json& config) {
    pc_ = std::make_unique<Computer>(root_, "pc", origin_->Url());
    pc_->Env["VELTRANE_REPORT_TEST"] = "1";
    std::ofstream(pc_->Dir + "/config.json") << config.dump();
  }
  // Runs the background program until it has logged line (its count-th time), then ends it.
  void RunUntilLogged(const std::string& line, size_t count) {
    pc_->Start();
    ASSERT_TRUE(Eventually([&] { return Count(pc_->Log(), line) >= count; }, 30s)) << pc_->Log();
  }
  void Stop() {
    pc_->Service->Signal(SIGTERM);
    EXPECT_EQ(pc_->Service->Wait(20s), 0);
    pc_->Service.reset();
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
  }
  // The reports the origin took, of one kind.
  std::vector<base::Json> Reports(const std::string& kind) {
    std::vector<base::Json> out;
    std::ifstream in(root_ + "/reports.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = base::ParseJson(line);
      if (j && j->value("kind", "") == kind) out.push_back(*j);
    }
    return out;
  }

  std::string root_;
  std::unique_ptr<OriginProcess> origin_;
  std::unique_ptr<Computer> pc_;
};

TEST_F(ReportsTest, AnErrorBecomesOneScrubbedReportUntilTheBoxIsCleared) {
  StartOrigin();
  const std::string room = app::NewRoomCode();
  const std::string device = "Annas-Laptop";
  // The folder's path is taken by a file, so the engine cannot start: an error whose
  // text holds the folder's path, blank and all.
  const std::string folder = root_ + "/pc/home/" + device + " Scans";
  MakeComputer({{"origin", origin_->Url()},
                {"deviceName", device},
                {"room", room},
                {"folders", {{{"id", "f1"}, {"name", device + " Scans"}, {"path", folder}}}}});
  std::ofstream(folder) << "not a folder";
  const std::string failed = "msg=\"the sync engine could not start\"";

  RunUntilLogged(failed, 1);
  ASSERT_TRUE(Eventually([&] { return Reports("error").size() == 1; }, 30s));
  base::Json r = Reports("error")[0];
  EXPECT_EQ(r["app"], "veltrane");
  EXPECT_EQ(r["platform"], "linux");
  EXPECT_EQ(r["os"], "linux amd64");
  EXPECT_EQ(r["process"], "service");
  EXPECT_EQ(r["message"], "the sync engine could not start");
  EXPECT_EQ(r["installId"], *base::ReadFile(pc_->Dir + "/report-id"));
  std::string detail = r["detail"];
  EXPECT_NE(detail.find("level=ERROR " + failed +
                        " err=\"mkdir <path> Not a directory\"\n\n"
                        "---- log ----\n"),
            std::string::npos)
      << detail;
  // What the log holds and the report must not.
  const std::string log = pc_->Log();
  const std::string key = base::ParseJson(*base::ReadFile(pc_->Dir + "/config.json"))->at("key");
  for (const std::string& secret : {root_, device, std::string("Scans"), room, key}) {
    EXPECT_EQ(detail.find(secret), std::string::npos) << secret << "\n" << detail;
  }
  EXPECT_NE(log.find(folder), std::string::npos);

  // The program card's box writes the marker: the next run's error is not reported.
  auto state = pc_->Act("api/error-reports", {{"on", false}});
  EXPECT_EQ(state["state"]["errorReports"], false);
  EXPECT_TRUE(fs::exists(pc_->Dir + "/no-error-reports"));
  Stop();
  RunUntilLogged(failed, 2);
  ASSERT_TRUE(Eventually([&] { return !pc_->URL().empty(); }, 30s));
  state = pc_->Act("api/error-reports", {{"on", true}});
  EXPECT_EQ(state["state"]["errorReports"], true);
  EXPECT_FALSE(fs::exists(pc_->Dir + "/no-error-reports"));
  Stop();
  // Ticked again, the same error of a new run is reported; the run in between, which
  // ended before this one began, sent nothing.
  RunUntilLogged(failed, 3);
  ASSERT_TRUE(Eventually([&] { return Reports("error").size() >= 2; }, 30s));
  EXPECT_EQ(Reports("error").size(), 2u);
}

TEST_F(ReportsTest, ACrashIsReportedAtTheNextStart) {
  StartOrigin();
  MakeComputer({{"origin", origin_->Url()}, {"deviceName", "crashing-pc"}});
  pc_->Env["VELTRANE_TEST_CRASH"] = "segv";
  pc_->Start();
  ASSERT_EQ(pc_->Service->Wait(30s), -SIGSEGV) << pc_->Log();
  pc_->Service.reset();
  auto crash = base::ReadFile(pc_->Dir + "/crash-service.txt");
  ASSERT_TRUE(crash);
  EXPECT_TRUE(crash->starts_with("fatal signal 11 (SIGSEGV)\nveltrane ")) << *crash;
  EXPECT_NE(crash->find("\nbacktrace:\n  "), std::string::npos) << *crash;
  EXPECT_NE(crash->find("  veltrane+0x"), std::string::npos) << *crash;
  EXPECT_TRUE(Reports("crash").empty());

  pc_->Env.erase("VELTRANE_TEST_CRASH");
  pc_->Start();
  ASSERT_TRUE(Eventually([&] { return Reports("crash").size() == 1; }, 30s)) << pc_->Log();
  base::Json r = Reports("crash")[0];
  EXPECT_EQ(r["message"], "fatal signal 11 (SIGSEGV)");
  std::string detail = r["detail"];
  EXPECT_TRUE(detail.starts_with(*crash + "\n\n---- log ----\n")) << detail;
  EXPECT_NE(detail.find("msg=\"the background program starts\""), std::string::npos);
  EXPECT_TRUE(
      Eventually([&] { return !fs::exists(pc_->Dir + "/crash-service-pending.txt"); }, 10s));
  EXPECT_EQ(*base::ReadFile(pc_->Dir + "/crash-service.txt"), "");
  Stop();
}

TEST_F(ReportsTest, TheIntakeLimitsBytesPerNetworkAndInAll) {
  // Lines of 400 bytes: two fit a network's day, five the whole day.
  StartOrigin({"--report-bytes-per-network", "1000", "--report-bytes-per-day", "2000"});
  int n = 0;
  auto post = [&](const std::string& source) {
    base::Json report = {{"app", "veltrane"}, {"message", std::to_string(n++)}};
    std::string line = report.dump();
    report["message"] = report["message"].get<std::string>() + std::string(399 - line.size(), '.');
    EXPECT_EQ(report.dump().size() + 1, 400u);
    return testing::HttpDo(origin_->Port(), boost::beast::http::verb::post, "/api/app-reports",
                           report.dump(), source)
        .Status;
  };
  const std::vector<std::pair<std::string, unsigned>> posts = {
      {"127.0.0.2", 204}, {"127.0.0.2", 204}, {"127.0.0.2", 429},  // the network's bytes
      {"127.0.0.3", 204}, {"127.0.0.3", 204}, {"127.0.0.4", 204},
      {"127.0.0.4", 429},  // the day's bytes
      {"127.0.0.5", 429}};
  for (const auto& [source, want] : posts) EXPECT_EQ(post(source), want) << source << " #" << n;
  EXPECT_EQ(base::ReadFile(root_ + "/reports.jsonl")->size(), 2000u);
}

}  // namespace
}  // namespace veltrane
