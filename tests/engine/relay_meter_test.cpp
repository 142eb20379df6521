// The relay meter: a count per UTC day, kept in relay.json at most every 10 s.
#include "engine/relay_meter.h"

#include <gtest/gtest.h>

#include <atomic>

#include "../support/time_zone.h"
#include "harness.h"

namespace veltrane::engine::testing {
namespace {

constexpr int64_t kDay = 86400000;
// 2026-12-15 23:59:30 UTC.
constexpr int64_t kLate = 1797379170000;

struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> Now = std::make_shared<std::atomic<int64_t>>(kLate);
  RelayMeter::Clock Fn() const {
    return [n = Now] { return n->load(); };
  }
  void Advance(int64_t ms) { *Now += ms; }
};

std::string Saved(const std::string& path) {
  return ReadText(path);
}

// Local time runs nine hours ahead in these tests, so a day taken from local time
// would roll at 15:00 UTC instead of midnight.
TEST(RelayMeter, DaysAreUtcDates) {
  veltrane::testing::ScopedTimeZone zone;
  ASSERT_TRUE(zone.LocalDiffersFromUtc());
  EXPECT_EQ(RelayMeter::DayOf(kLate), "2026-12-15");
  EXPECT_EQ(RelayMeter::DayOf(kLate + 29999), "2026-12-15");
  EXPECT_EQ(RelayMeter::DayOf(kLate + 30000), "2026-12-16");
  EXPECT_EQ(RelayMeter::DayOf(0), "1970-01-01");
}

TEST(RelayMeter, CountsPerDayAndSavesAtMostEveryTenSeconds) {
  veltrane::testing::ScopedTimeZone zone;
  ASSERT_TRUE(zone.LocalDiffersFromUtc());
  TempDir dir;
  const std::string file = dir / "data/relay.json";
  FakeClock clock;
  RelayMeter m(file, 1000, clock.Fn());
  EXPECT_EQ(m.Left(), 1000);
  m.Add(0);
  m.Add(-5);
  EXPECT_EQ(m.Usage(), (std::pair<int64_t, int64_t>{0, 1000}));
  EXPECT_FALSE(fs::exists(file)) << "nothing counted, nothing saved";

  m.Add(100);  // the first count after start is saved at once
  EXPECT_EQ(Saved(file), "{\"day\":\"2026-12-15\",\"used\":100}");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  clock.Advance(1000);
  m.Add(50);  // 1 s later: counted, not saved
  EXPECT_EQ(m.Left(), 850);
  EXPECT_EQ(Saved(file), "{\"day\":\"2026-12-15\",\"used\":100}");
  clock.Advance(10000);
  m.Add(1);  // 11 s after the first save
  EXPECT_EQ(Saved(file), "{\"day\":\"2026-12-15\",\"used\":151}");

  // Past midnight UTC the count starts again; the roll itself is not saved.
  clock.Advance(20000);
  EXPECT_EQ(m.Left(), 1000);
  EXPECT_EQ(Saved(file), "{\"day\":\"2026-12-15\",\"used\":151}");
  clock.Advance(10000);
  m.Add(7);
  EXPECT_EQ(Saved(file), "{\"day\":\"2026-12-16\",\"used\":7}");
  EXPECT_EQ(m.Usage(), (std::pair<int64_t, int64_t>{7, 1000}));
}

TEST(RelayMeter, ARestartTakesOverTodayButNotYesterday) {
  TempDir dir;
  const std::string file = dir / "relay.json";
  WriteFile(file, "{\"day\":\"2026-12-15\",\"used\":900}");
  FakeClock clock;
  RelayMeter same(file, 1000, clock.Fn());
  EXPECT_EQ(same.Left(), 100);
  same.Add(200);
  EXPECT_LE(same.Left(), 0) << "used up";

  clock.Advance(kDay);
  RelayMeter later(file, 1000, clock.Fn());
  EXPECT_EQ(later.Left(), 1000);
  later.Add(1);
  EXPECT_EQ(Saved(file), "{\"day\":\"2026-12-16\",\"used\":1}");

  WriteFile(file, "{broken");
  RelayMeter broken(file, 0, clock.Fn());
  EXPECT_EQ(broken.Usage(), (std::pair<int64_t, int64_t>{0, int64_t{1} << 31}));
}

TEST(RelayMeter, APartDrawsOnItsParentAndLeavesItTheRest) {
  TempDir dir;
  FakeClock clock;
  auto whole = std::make_shared<RelayMeter>(dir / "relay.json", 1000, clock.Fn());
  RelayMeter part(dir / "part.json", 400, clock.Fn(), whole);
  part.Add(300);
  EXPECT_EQ(part.Left(), 100);
  EXPECT_EQ(whole->Left(), 700) << "the part's bytes count in the whole";
  part.Add(200);
  EXPECT_LE(part.Left(), 0) << "the part's own limit";
  EXPECT_EQ(whole->Left(), 500) << "the rest stays for the others";
  EXPECT_EQ(part.Usage(), (std::pair<int64_t, int64_t>{500, 400}));

  // The whole used up by others ends the part too.
  RelayMeter fresh("", 400, clock.Fn(), whole);
  whole->Add(500);
  EXPECT_LE(fresh.Left(), 0);
  clock.Advance(kDay);
  EXPECT_EQ(fresh.Left(), 400);
}

TEST(RelayMeter, WithoutAFileOrAMeter) {
  FakeClock clock;
  RelayMeter m("", -1, clock.Fn());
  m.Add(10);
  EXPECT_EQ(m.Usage(), (std::pair<int64_t, int64_t>{10, int64_t{1} << 31}));
  std::shared_ptr<RelayMeter> none;
  RelayAdd(none, 10);
  EXPECT_EQ(RelayLeft(none), int64_t{1} << 62);
  EXPECT_EQ(RelayUsage(none), (std::pair<int64_t, int64_t>{0, 0}));
}

}  // namespace
}  // namespace veltrane::engine::testing
