// The trash: how long it keeps files, what its record remembers across a restart,
// and the engine emptying it with the days configured.
#include "engine/trash.h"

#include <gtest/gtest.h>

#include "base/safe_fs.h"
#include "harness.h"

namespace veltrane::engine::testing {
namespace {

constexpr int64_t kDay = 86400 * 1000;

// A file written at rel below root, as a record that describes it.
index::Record FileAt(const std::string& root, const std::string& rel, std::string_view content) {
  WriteFile(base::JoinPath(root, rel), content);
  auto h = pcp::HashFile(base::JoinPath(root, rel));
  auto st = base::StatBeneath(root, rel);
  index::Record r;
  r.Path = rel;
  r.Root = h ? h->Root : "";
  r.Size = h ? h->Size : 0;
  r.LocalMtime = st ? st->Mtime : 0;
  return r;
}

// The regular files in the trash of the folder at root.
size_t TrashedFiles(const std::string& root) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root + "/" + std::string(kTrashDir), ec);
       !ec && it != fs::recursive_directory_iterator(); ++it) {
    n += it->is_regular_file() ? 1 : 0;
  }
  return n;
}

// A file in a trash directory stamped days before now; answers the stamp.
std::string TrashAged(const std::string& root, int64_t now, double days) {
  const std::string stamp = TrashStamp(now - static_cast<int64_t>(days * kDay));
  WriteFile(base::JoinPath(root, std::string(kTrashDir) + "/" + stamp + "/d/f.txt"), stamp);
  return stamp;
}

TEST(TrashTest, StampsReadBackAsTheTimeOfTheMove) {
  const int64_t now = base::NowMillis() / 1000 * 1000;
  EXPECT_EQ(ParseTrashStamp(TrashStamp(now)), now);
  for (const char* bad : {"", "20260101-00000", "2026010100-0000", "20260101x000000", "mine"}) {
    EXPECT_FALSE(ParseTrashStamp(bad)) << bad;
  }
}

TEST(TrashTest, ExpireRemovesWhatWasMovedInBeforeTheDaysKept) {
  struct Case {
    int Days;
    double Age;
    bool Kept;
  } cases[] = {
      {30, 31, false}, {30, 29, true}, {7, 8, false}, {7, 6, true}, {1, 0.5, true},
  };
  const int64_t now = base::NowMillis();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Days << " days kept, moved in " << c.Age << " days ago");
    TempDir dir;
    const std::string root = dir / "sync";
    const std::string stamp = TrashAged(root, now, c.Age);
    WriteFile(root + "/" + std::string(kTrashDir) + "/mine/x.txt", "not the engine's");
    Trash t(dir / "state", base::Logger());
    t.AddFolder("f1", root);
    t.Expire(now, c.Days);
    EXPECT_EQ(fs::exists(root + "/" + std::string(kTrashDir) + "/" + stamp), c.Kept);
    EXPECT_TRUE(fs::exists(root + "/" + std::string(kTrashDir) + "/mine/x.txt"));
  }
}

TEST(TrashTest, WhatWasMovedInIsFoundAfterARestartUntilItExpires) {
  TempDir dir;
  const std::string root = dir / "sync";
  auto rec = FileAt(root, "a/b.txt", "kept content");
  auto other = FileAt(root, "c.txt", "other content");
  {
    Trash t(dir / "state", base::Logger());
    t.AddFolder("f1", root);
    ASSERT_TRUE(t.Discard("f1", rec, [] { return false; }));
    ASSERT_TRUE(t.Discard("f1", other, [] { return true; }));  // held elsewhere: removed
    t.Save();
  }
  EXPECT_FALSE(fs::exists(root + "/a/b.txt"));
  EXPECT_FALSE(fs::exists(root + "/c.txt"));
  EXPECT_EQ(TrashedFiles(root), 1u);

  Trash t(dir / "state", base::Logger());
  t.AddFolder("f1", root);
  EXPECT_FALSE(t.Find(other.Root, other.Size));
  auto found = t.Find(rec.Root, rec.Size);
  ASSERT_TRUE(found);
  EXPECT_EQ(ReadText(base::JoinPath(found->first, found->second)), "kept content");
  EXPECT_FALSE(t.Find(rec.Root, rec.Size + 1));
  // Thirty days on, by the time of the move, it is gone and forgotten.
  t.Expire(base::NowMillis() + 30 * kDay + 60000, kTrashDays);
  EXPECT_FALSE(t.Find(rec.Root, rec.Size));
  EXPECT_FALSE(fs::exists(root + "/" + std::string(kTrashDir)));
}

TEST(TrashTest, TakeOutRenamesTheFileAndForgetsIt) {
  TempDir dir;
  const std::string root = dir / "sync";
  auto rec = FileAt(root, "old/x.bin", "moved content");
  Trash t(dir / "state", base::Logger());
  t.AddFolder("f1", root);
  ASSERT_TRUE(t.Discard("f1", rec, [] { return false; }));
  EXPECT_FALSE(t.TakeOut("f1", rec.Root, rec.Size + 1, "new/x.part")) << "another size";
  EXPECT_FALSE(t.TakeOut("f2", rec.Root, rec.Size, "new/x.part")) << "another folder";
  auto from = t.TakeOut("f1", rec.Root, rec.Size, "new/x.part");
  ASSERT_TRUE(from);
  EXPECT_EQ(ReadText(root + "/new/x.part"), "moved content");
  EXPECT_FALSE(t.Find(rec.Root, rec.Size));
  EXPECT_FALSE(fs::exists(root + "/" + *from));
  // Not installed after all: back in the trash, and found there again.
  t.PutBack("f1", "new/x.part", *from, rec.Root);
  EXPECT_EQ(ReadText(root + "/" + *from), "moved content");
  EXPECT_EQ(t.Find(rec.Root, rec.Size), std::pair(root, *from));
  ASSERT_EQ(t.TakeOut("f1", rec.Root, rec.Size, "new/x.part"), from);
  // Content that was not the one recorded goes back unrecorded.
  t.PutBack("f1", "new/x.part", *from, "");
  EXPECT_TRUE(fs::exists(root + "/" + *from));
  EXPECT_FALSE(t.Find(rec.Root, rec.Size));
  // A file changed in the trash after it was recorded is not offered.
  auto edited = FileAt(root, "y.txt", "before");
  ASSERT_TRUE(t.Discard("f1", edited, [] { return false; }));
  auto at = t.Find(edited.Root, edited.Size);
  ASSERT_TRUE(at);
  const std::string file = base::JoinPath(at->first, at->second);
  WriteFile(file, "after!");  // the same size: its time tells
  fs::last_write_time(file, fs::last_write_time(file) - 5s);
  EXPECT_FALSE(t.Find(edited.Root, edited.Size));
}

TEST(TrashTest, TheEngineEmptiesTheTrashWithTheDaysConfigured) {
  TempDir dir;
  const int64_t now = base::NowMillis();
  const std::string root = dir / "sync";
  const std::string old = TrashAged(root, now, 8), recent = TrashAged(root, now, 6);
  auto c = OneFolder(dir, "devA");
  c.TrashDays = 7;
  auto e = MustNew(c);
  ASSERT_TRUE(e);
  Running run(e);
  const std::string trash = root + "/" + std::string(kTrashDir) + "/";
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(trash + old); }));
  EXPECT_TRUE(fs::exists(trash + recent + "/d/f.txt"));
}

}  // namespace
}  // namespace veltrane::engine::testing
