#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace veltrane::base {
namespace {

struct Capture : LogHandler {
  std::vector<std::string> Lines;
  Level Min = Level::kInfo;
  bool Enabled(Level l) const override { return l >= Min; }
  void Handle(const LogRecord& r) override { Lines.push_back(TextHandler::Format(r)); }
};

TEST(Logger, WritesKeyValueLinesAboveTheLevel) {
  auto cap = std::make_shared<Capture>();
  Logger log(cap);
  log.Debug("hidden");
  log.With({{"folder", "abc"}})
      .Info("the background program starts",
            {{"pid", 42}, {"restart", false}, {"err", Error("a b=\"c\"")}});
  ASSERT_EQ(cap->Lines.size(), 1u);
  const std::string& line = cap->Lines[0];
  EXPECT_EQ(line.rfind("time=", 0), 0u);
  EXPECT_NE(line.find(" level=INFO msg=\"the background program starts\" folder=abc pid=42 "
                      "restart=false err=\"a b=\\\"c\\\"\"\n"),
            std::string::npos)
      << line;
  Logger().Error("discarded");  // a logger without a handler drops records
}

// Lines for a supervisor that stamps its own records carry no time; the journal's
// take the record's priority first.
TEST(Logger, LinesStartAsTheReaderWants) {
  LogRecord r{std::chrono::system_clock::time_point{}, Level::kWarn, "disk full", {{"free", 0}}};
  struct Case {
    LineStart Start;
    std::string Want;
  } cases[] = {
      {LineStart::kTime, "time=1970-01-01T00:00:00.000Z level=WARN msg=\"disk full\" free=0\n"},
      {LineStart::kNoTime, "level=WARN msg=\"disk full\" free=0\n"},
      {LineStart::kPriority, "<4>level=WARN msg=\"disk full\" free=0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextHandler::Format(r, c.Start), c.Want);
  for (auto [level, want] : {std::pair{Level::kDebug, "<7>"}, std::pair{Level::kInfo, "<6>"},
                             std::pair{Level::kError, "<3>"}}) {
    r.Level = level;
    EXPECT_TRUE(TextHandler::Format(r, LineStart::kPriority).starts_with(want)) << want;
  }
}

TEST(Logger, AFanOutGivesEachHandlerTheLevelsItTakes) {
  auto info = std::make_shared<Capture>();
  auto debug = std::make_shared<Capture>();
  debug->Min = Level::kDebug;
  Logger log(
      std::make_shared<FanOutHandler>(std::vector<std::shared_ptr<LogHandler>>{info, debug}));
  log.Debug("details");
  log.Info("the background program starts");
  ASSERT_EQ(info->Lines.size(), 1u);
  EXPECT_NE(info->Lines[0].find("msg=\"the background program starts\""), std::string::npos);
  EXPECT_EQ(debug->Lines.size(), 2u);
}

TEST(Logger, AFileLogRotatesWhileRunning) {
  std::string dir = ::testing::TempDir() + "vtlog" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string path = dir + "/log.txt";
  {
    Logger log(std::make_shared<TextHandler>(path, 4096, Level::kInfo));
    // A repeated warning of a long run: the file never grows far past the limit.
    for (int i = 0; i < 200; i++) log.Warn("the same warning again", {{"n", i}});
  }
  auto size = std::filesystem::file_size(path);
  auto old = std::filesystem::file_size(path + ".1");
  EXPECT_LE(size, 4096u + 200u);
  EXPECT_GT(old, 4096u);
  EXPECT_LE(old, 4096u + 200u);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  std::ifstream last(path);
  std::string text((std::istreambuf_iterator<char>(last)), {});
  EXPECT_NE(text.find("n=199"), std::string::npos) << "the newest records are in the new file";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veltrane::base
