#include "base/log.h"

#include <gtest/gtest.h>

namespace veltrane::base {
namespace {

struct Capture : LogHandler {
  std::vector<std::string> lines;
  Level min = Level::kInfo;
  bool Enabled(Level l) const override { return l >= min; }
  void Handle(const LogRecord& r) override { lines.push_back(TextHandler::Format(r)); }
};

TEST(Logger, WritesKeyValueLinesAboveTheLevel) {
  auto cap = std::make_shared<Capture>();
  Logger log(cap);
  log.Debug("hidden");
  log.With({{"folder", "abc"}}).Info("the background program starts",
                                     {{"pid", 42}, {"restart", false}, {"err", Error("a b=\"c\"")}});
  ASSERT_EQ(cap->lines.size(), 1u);
  const std::string& line = cap->lines[0];
  EXPECT_EQ(line.rfind("time=", 0), 0u);
  EXPECT_NE(line.find(" level=INFO msg=\"the background program starts\" folder=abc pid=42 "
                      "restart=false err=\"a b=\\\"c\\\"\"\n"),
            std::string::npos)
      << line;
  Logger().Error("discarded");  // a logger without a handler drops records
}

}  // namespace
}  // namespace veltrane::base
