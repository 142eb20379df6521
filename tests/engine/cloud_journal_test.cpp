// The storage mirror's journal: what is read back from the bytes a crash may leave.
#include "engine/cloud_journal.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/frame.h"
#include "harness.h"

namespace veltrane::engine::testing {
namespace {

const index::SnapshotMark kSnapshot{1234, 0xC0FFEE};
constexpr std::string_view kBucket = "http://127.0.0.1:9000 test backup";
const std::string kRoot(43, 'R');

// A journal file as CloudJournal writes it, for the test to cut and damage.
std::string Written(const TempDir& dir, const index::SnapshotMark& mark, std::string_view bucket,
                    const std::vector<CloudChange>& changes) {
  const std::string file = dir / "j";
  auto w = CloudJournal::Create(file, mark, bucket);
  EXPECT_TRUE(w);
  std::string frames;
  for (const auto& c : changes) AppendCloudChange(frames, c);
  EXPECT_TRUE(w->Append(frames));
  return ReadText(file);
}

TEST(CloudJournal, ReadsTheChangesUpToTheFirstFrameItCannotTrust) {
  TempDir dir;
  const std::vector<CloudChange> three = {{"a.txt", kRoot}, {"b/c.txt", kRoot}, {"a.txt", ""}};
  const std::string whole = Written(dir, kSnapshot, kBucket, three);
  const size_t header = Written(dir, kSnapshot, kBucket, {}).size();
  const size_t first = Written(dir, kSnapshot, kBucket, {three[0]}).size();
  const size_t second = Written(dir, kSnapshot, kBucket, {three[0], three[1]}).size();
  std::string corrupt = whole;
  corrupt[first + 10] ^= 0x20;  // in the path of the second change
  std::string unknown = Written(dir, kSnapshot, kBucket, {three[0]});
  base::AppendFrame(unknown, 'Z', "a later version's frame");
  const std::string rest = whole.substr(first);
  unknown += rest;
  struct Case {
    const char* Name;
    std::string Bytes;
    index::SnapshotMark Mark;
    std::string_view Bucket;
    bool Matches;
    std::vector<CloudChange> Changes;
    size_t GoodEnd;
  };
  const Case cases[] = {
      {"empty", "", kSnapshot, kBucket, false, {}, 0},
      {"header only", whole.substr(0, header), kSnapshot, kBucket, true, {}, header},
      {"changes", whole, kSnapshot, kBucket, true, three, whole.size()},
      {"torn tail",
       whole.substr(0, whole.size() - 3),
       kSnapshot,
       kBucket,
       true,
       {three[0], three[1]},
       second},
      {"torn header", whole.substr(0, header - 1), kSnapshot, kBucket, false, {}, 0},
      {"corrupt middle", corrupt, kSnapshot, kBucket, true, {three[0]}, first},
      {"unknown kind", unknown, kSnapshot, kBucket, true, three, unknown.size()},
      {"other snapshot", whole, {1234, 0xC0FFEF}, kBucket, false, {}, 0},
      {"other bucket", whole, kSnapshot, "http://127.0.0.1:9000 other backup", false, {}, 0},
  };
  for (const auto& c : cases) {
    auto got = DecodeCloudJournal(c.Bytes, c.Mark, c.Bucket);
    EXPECT_EQ(got.Matches, c.Matches) << c.Name;
    EXPECT_EQ(got.Changes, c.Changes) << c.Name;
    EXPECT_EQ(got.GoodEnd, c.GoodEnd) << c.Name;
  }
}

TEST(CloudJournal, AppendsAfterATornTailGoOnReadable) {
  TempDir dir;
  const std::string file = dir / "j";
  const std::string whole = Written(dir, kSnapshot, kBucket, {{"a.txt", kRoot}, {"b.txt", kRoot}});
  ASSERT_TRUE(base::WriteFileAtomic(file, whole.substr(0, whole.size() - 5)));
  auto read = DecodeCloudJournal(ReadText(file), kSnapshot, kBucket);
  auto w = CloudJournal::Resume(file, read);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->HoldsChanges());
  std::string frames;
  AppendCloudChange(frames, {"c.txt", kRoot});
  ASSERT_TRUE(w->Append(frames));
  EXPECT_EQ(DecodeCloudJournal(ReadText(file), kSnapshot, kBucket).Changes,
            (std::vector<CloudChange>{{"a.txt", kRoot}, {"c.txt", kRoot}}));
}

}  // namespace
}  // namespace veltrane::engine::testing
