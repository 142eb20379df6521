// The upload ledger's day: counts and conflict marks of a UTC day, kept in its file.
#include "engine/upload_ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "harness.h"

namespace veltrane::engine::testing {
namespace {

// 2026-12-15 23:59:30 UTC.
constexpr int64_t kLate = 1797379170000;
using V = UploadLedger::Verdict;

TEST(UploadLedger, ADayStartsAfreshAtUtcMidnightAndItsCountsOutliveTheLedger) {
  TempDir dir;
  const std::string file = dir / "state/uploads.json";
  auto now = std::make_shared<std::atomic<int64_t>>(kLate);
  auto clock = [now] { return now->load(); };
  const UploadLedger::Limits one{.Versions = 1, .Bytes = 100};
  {
    UploadLedger l(file, one, clock);
    EXPECT_EQ(l.Take("f", "a", "r1", 10, true), V::kTaken);
    EXPECT_EQ(l.Take("f", "a", "r2", 10, true), V::kConflictUsed);
    EXPECT_EQ(l.Take("f", "b", "r3", 10, false), V::kOverLimit);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    UploadLedger l(file, one, clock);  // the same day, read back
    EXPECT_EQ(l.Take("f", "a", "r1", 10, true), V::kTaken);
    EXPECT_EQ(l.Take("f", "a", "r2", 10, true), V::kConflictUsed);
    EXPECT_EQ(l.Take("f", "b", "r3", 10, false), V::kOverLimit);
    *now += 30000;  // the next UTC day
    EXPECT_EQ(l.Take("f", "a", "r2", 10, true), V::kTaken);
    EXPECT_EQ(l.Take("f", "a", "r4", 10, true), V::kConflictUsed);
  }
  WriteFile(file, "not json");
  UploadLedger broken(file, one, clock);
  EXPECT_EQ(broken.Take("f", "a", "r5", 10, true), V::kTaken);
}

}  // namespace
}  // namespace veltrane::engine::testing
