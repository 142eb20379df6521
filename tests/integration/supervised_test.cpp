// The background program under a supervisor, as a real process: its log on the
// journal's stream, and config.json edited by hand while it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/json.h"
#include "computer.h"
#include "support/process.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;

class SupervisedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtsupXXXXXX";
    base_ = ::mkdtemp(tmpl.data());
    // Nothing may leave loopback: the origin is a closed local port.
    pc_ = std::make_unique<Computer>(base_, "alpha", "http://127.0.0.1:9");
  }
  void TearDown() override {
    if (pc_->Service) {
      pc_->Service->Signal(SIGTERM);
      EXPECT_EQ(pc_->Service->Wait(15s), 0);
    }
    fs::remove_all(base_);
  }
  std::string Out() {
    auto t = base::ReadFile(pc_->Root + "/out.txt");
    return t ? *t : "";
  }
  base::Json Config() {
    auto j = base::ParseJson(*base::ReadFile(pc_->Dir + "/config.json"));
    return j ? *j : base::Json();
  }
  // Writes config.json as an editor does: a new file renamed into place.
  void EditConfig(const std::function<void(base::Json&)>& edit) {
    auto j = Config();
    edit(j);
    ASSERT_TRUE(base::WriteFileAtomic(pc_->Dir + "/config.json", j.dump(2)));
  }

  std::string base_;
  std::unique_ptr<Computer> pc_;
};

// Records go to standard error without a time when it is the journal's stream (and
// then with their priority first) or when asked; log.txt keeps them as before.
TEST_F(SupervisedTest, TheLogGoesToTheJournalsStreamWithoutTimes) {
  const std::string out = pc_->Root + "/out.txt";
  struct Case {
    const char* Name;
    bool Journal;  // JOURNAL_STREAM names the standard error of the program
    bool Flag;     // --log-stderr
    std::string Want;
  } cases[] = {
      {"journal", true, false, "<6>level=INFO msg=\"the background program starts\""},
      {"flag", false, true, "\nlevel=INFO msg=\"the background program starts\""},
      {"another stream", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(out);
    fs::remove(pc_->Dir + "/log.txt");
    std::ofstream(out) << "\n";
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // Another stream: an inherited variable that names some other file.
    pc_->Env["JOURNAL_STREAM"] =
        std::to_string(st.st_dev) + ":" + std::to_string(c.Journal ? st.st_ino : st.st_ino + 1);
    std::vector<std::string> args = {"--service"};
    if (c.Flag) args.push_back("--log-stderr");
    pc_->Service = pc_->Run(args);
    ASSERT_TRUE(Eventually([&] { return pc_->Announced(); }, 20s)) << Out();
    pc_->Service->Signal(SIGTERM);
    ASSERT_EQ(pc_->Service->Wait(15s), 0);
    pc_->Service.reset();
    auto text = Out();
    if (c.Want.empty()) {
      EXPECT_EQ(text, "\n");
    } else {
      EXPECT_NE(text.find(c.Want), std::string::npos) << text;
      EXPECT_NE(text.find("level=INFO msg=\"the background program ends\" restart=false\n"),
                std::string::npos)
          << text;
      EXPECT_EQ(text.find("time="), std::string::npos) << text;
    }
    EXPECT_NE(pc_->Log().find("time="), std::string::npos) << "log.txt keeps its times";
    EXPECT_NE(pc_->Log().find("the background program starts"), std::string::npos);
  }
}

// A hand edit that can be used is taken in as a change; one that cannot is refused
// with a log line and stays on disk, and the page's changes are refused until it is
// fixed; a fixed edit is taken in before the page's next change is saved over it.
TEST_F(SupervisedTest, HandEditsOfTheSettingsAreTakenInOrKept) {
  pc_->Start();
  ASSERT_TRUE(Eventually([&] { return pc_->Announced(); }, 20s)) << Out();
  ASSERT_EQ(pc_->State()["state"]["device"], "alpha");

  EditConfig([](base::Json& j) { j["deviceName"] = "手改的名字"; });
  EXPECT_TRUE(Eventually([&] { return pc_->State()["state"]["device"] == "手改的名字"; }, 10s))
      << pc_->Log();
  EXPECT_NE(pc_->Log().find("msg=\"config.json was edited by hand; the change is taken in\""),
            std::string::npos);

  struct Refused {
    const char* Name;
    std::string Text;
    std::string Why;
  } refused[] = {
      {"broken JSON", "{\"deviceName\": \"oops\",", ""},
      {"empty name", "", "裝置名稱是 1–32 個字"},
      {"relative folder path", "", "的路徑不是完整路徑：docs"},
  };
  refused[1].Text = [&] {
    auto j = Config();
    j["deviceName"] = " ";
    return j.dump(2);
  }();
  refused[2].Text = [&] {
    auto j = Config();
    j["folders"] = base::Json::array({{{"id", "f1"}, {"name", "Docs"}, {"path", "docs"}}});
    return j.dump(2);
  }();
  const std::string good = *base::ReadFile(pc_->Dir + "/config.json");
  for (const auto& r : refused) {
    SCOPED_TRACE(r.Name);
    // Written in place this time, as some editors do.
    std::ofstream(pc_->Dir + "/config.json", std::ios::trunc) << r.Text;
    size_t logged = pc_->Log().size();
    EXPECT_TRUE(Eventually(
        [&] {
          return pc_->Log().find("config.json was edited by hand and cannot be used", logged) !=
                 std::string::npos;
        },
        10s))
        << pc_->Log();
    auto answer = pc_->Act("api/device", {{"name", "從頁面改"}}, 400);
    EXPECT_NE(answer["error"].get<std::string>().find("config.json 已被手動修改，但無法使用"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer["error"].get<std::string>().find(r.Why), std::string::npos) << answer;
    EXPECT_EQ(*base::ReadFile(pc_->Dir + "/config.json"), r.Text) << "kept as it is";
    EXPECT_EQ(pc_->State()["state"]["device"], "手改的名字");
  }

  // Fixed by hand, with another change besides, and the page's change right after:
  // the file is read before the page's change is saved.
  ASSERT_TRUE(base::WriteFileAtomic(pc_->Dir + "/config.json", good));
  EditConfig([](base::Json& j) {
    j["deviceName"] = "修好了";
    j["trashDays"] = 7;
  });
  pc_->Act("api/device", {{"name", "從頁面改"}});
  auto saved = Config();
  EXPECT_EQ(saved["deviceName"], "從頁面改");
  EXPECT_EQ(saved["trashDays"], 7) << saved.dump();
  EXPECT_EQ(pc_->State()["state"]["device"], "從頁面改");
}

}  // namespace
}  // namespace veltrane
