#include "index/decide.h"

#include <gtest/gtest.h>

#include <string>

#include "index/path.h"

namespace veltrane::index {
namespace {

Entry Live(std::string root, Version v, std::string by = "Mac", int64_t mtime = 1796582220000) {
  Entry e;
  e.Path = "docs/a.txt";
  e.Size = 10;
  e.Mtime = mtime;
  e.Root = std::move(root);
  e.PieceSize = 1 << 20;
  e.Version = std::move(v);
  e.By = std::move(by);
  return e;
}

Entry Gone(Version v) {
  Entry e;
  e.Path = "docs/a.txt";
  e.Deleted = true;
  e.Version = std::move(v);
  return e;
}

TEST(DecideTest, OutcomeTable) {
  struct Case {
    const char* Name;
    std::optional<Entry> Local;
    Entry Remote;
    index::Action Action;
    index::Version Version;
    bool EntryIsRemote;
  } cases[] = {
      {"no local, remote live",
       std::nullopt,
       Live("y", {{"B", 1}}),
       Action::kFetchRemote,
       {{"B", 1}},
       true},
      {"no local, remote deleted",
       std::nullopt,
       Gone({{"B", 1}}),
       Action::kMergeVersion,
       {{"B", 1}},
       true},
      {"equal, different roots",
       Live("x", {{"A", 1}}),
       Live("y", {{"A", 1}}),
       Action::kKeepLocal,
       {{"A", 1}},
       false},
      {"equal with a zero counter",
       Live("x", {{"A", 1}, {"B", 0}}),
       Live("y", {{"A", 1}}),
       Action::kKeepLocal,
       {{"A", 1}, {"B", 0}},
       false},
      {"local newer",
       Live("x", {{"A", 2}}),
       Live("y", {{"A", 1}}),
       Action::kKeepLocal,
       {{"A", 2}},
       false},
      {"remote newer, same",
       Live("x", {{"A", 1}}),
       Live("x", {{"A", 1}, {"B", 1}}),
       Action::kMergeVersion,
       {{"A", 1}, {"B", 1}},
       true},
      {"remote newer, different",
       Live("x", {{"A", 1}}),
       Live("y", {{"A", 1}, {"B", 1}}),
       Action::kFetchRemote,
       {{"A", 1}, {"B", 1}},
       true},
      {"remote newer deletion",
       Live("x", {{"A", 1}}),
       Gone({{"A", 1}, {"B", 1}}),
       Action::kFetchRemote,
       {{"A", 1}, {"B", 1}},
       true},
      {"remote newer, both deleted",
       Gone({{"A", 1}}),
       Gone({{"A", 2}}),
       Action::kMergeVersion,
       {{"A", 2}},
       true},
      {"remote newer live over tombstone",
       Gone({{"A", 1}}),
       Live("y", {{"A", 2}}),
       Action::kFetchRemote,
       {{"A", 2}},
       true},
      {"concurrent, same",
       Live("x", {{"A", 2}}),
       Live("x", {{"A", 1}, {"B", 1}}),
       Action::kMergeVersion,
       {{"A", 2}, {"B", 1}},
       false},
      {"concurrent, both deleted",
       Gone({{"A", 2}}),
       Gone({{"A", 1}, {"B", 1}}),
       Action::kMergeVersion,
       {{"A", 2}, {"B", 1}},
       false},
      {"concurrent, remote deleted",
       Live("x", {{"A", 2}}),
       Gone({{"A", 1}, {"B", 1}}),
       Action::kMergeVersion,
       {{"A", 2}, {"B", 1}},
       false},
      {"concurrent, local deleted",
       Gone({{"A", 1}, {"B", 1}}),
       Live("y", {{"A", 2}}),
       Action::kFetchRemote,
       {{"A", 2}, {"B", 1}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Decision d = Decide(c.Local, c.Remote);
    EXPECT_EQ(d.Action, c.Action);
    EXPECT_EQ(d.Version, c.Version);
    const Entry& want = c.EntryIsRemote ? c.Remote : *c.Local;
    EXPECT_EQ(d.Entry.Deleted, want.Deleted);
    EXPECT_EQ(d.Entry.Root, want.Root);
    // Action::kKeepLocal carries the local entry as it is; other outcomes carry their version.
    EXPECT_EQ(d.Entry.Version, c.Action == Action::kKeepLocal ? c.Local->Version : c.Version);
  }
}

TEST(DecideTest, ConflictIsMirroredOnBothDevices) {
  // This device (A) holds root "x"; device B sends root "y" > "x".
  Entry mine = Live("x", {{"A", 2}}, "Office Mac", 1796582220000);
  Entry theirs = Live("y", {{"A", 1}, {"B", 1}}, "Home PC", 1796582280000);
  Decision here = Decide(mine, theirs);
  ASSERT_EQ(here.Action, Action::kConflict);
  EXPECT_TRUE(here.RemoteWins);
  EXPECT_EQ(here.Entry.Root, "y");
  EXPECT_EQ(here.Entry.Version, (Version{{"A", 2}, {"B", 1}}));
  EXPECT_EQ(here.Conflict.Root, "x");
  EXPECT_EQ(here.Conflict.Version, (Version{{"A", 2}}));
  EXPECT_EQ(here.Conflict.Path, "docs/a (衝突 Office Mac 2026-12-06 1837).txt");
  EXPECT_TRUE(CleanPath(here.Conflict.Path));

  // Device B, with the sides swapped, keeps its content and names the same copy.
  Decision there = Decide(theirs, mine);
  ASSERT_EQ(there.Action, Action::kConflict);
  EXPECT_FALSE(there.RemoteWins);
  EXPECT_EQ(there.Entry.Root, "y");
  EXPECT_EQ(there.Entry.Version, here.Entry.Version);
  EXPECT_EQ(there.Conflict.Path, here.Conflict.Path);
  EXPECT_EQ(there.Conflict.Root, "x");
  EXPECT_EQ(there.Conflict.Version, here.Conflict.Version);
}

}  // namespace
}  // namespace veltrane::index
