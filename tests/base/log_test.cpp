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
