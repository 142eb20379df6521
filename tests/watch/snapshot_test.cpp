#include "watch/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "temp_tree.h"

namespace veltrane::watch {
namespace {

std::vector<std::string> Keys(const Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& [path, seen] : s) out.push_back(path);
  return out;
}

TEST(Snapshot, RecordsEveryEntryBelowRootWithoutFollowingLinks) {
  TempTree t;
  t.Write("b.txt", "abc");
  t.Write(".hidden", "");
  t.Write("d/e", "12345");
  t.Write(".trelm-sync-trash/x", "");
  t.Write("outside/secret", "");
  std::filesystem::create_directory_symlink(t.Path("d"), t.Path("link"));
  auto snap = TakeSnapshot(t.Root());
  ASSERT_TRUE(snap) << snap.error().Text();
  // No name filtered, the root absent, the link recorded but not entered, byte order.
  EXPECT_EQ(Keys(*snap),
            (std::vector<std::string>{".hidden", ".trelm-sync-trash", ".trelm-sync-trash/x",
                                      "b.txt", "d", "d/e", "link", "outside", "outside/secret"}));
  EXPECT_EQ(snap->at("b.txt").Size, 3);
  EXPECT_FALSE(snap->at("b.txt").Dir);
  EXPECT_EQ(snap->at("d"), (Seen{0, 0, 0, true}));  // directories carry no size or time
  EXPECT_FALSE(snap->at("link").Dir);

  struct stat st;
  ASSERT_EQ(lstat(t.Path("d/e").c_str(), &st), 0);
  EXPECT_EQ(snap->at("d/e"), (Seen{5, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, false}));
}

TEST(Snapshot, RootThatCannotBeListedFails) {
  TempTree t;
  t.Write("file", "x");
  for (const std::string& root : {t.Path("missing"), t.Path("file")}) {
    auto snap = TakeSnapshot(root);
    ASSERT_FALSE(snap) << root;
    EXPECT_NE(snap.error().Text().find(root), std::string::npos);
  }
  EXPECT_TRUE(TakeSnapshot(t.Path("missing")).error().Is(base::ErrorKind::kNotFound));
}

TEST(Snapshot, EndedContextStopsTheWalk) {
  TempTree t;
  t.Write("d/e", "");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  auto snap = TakeSnapshot(t.Root(), ctx);
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().Is(base::ErrorKind::kCanceled));
}

TEST(Snapshot, UnlistableDirectoryIsKeptWithoutItsContents) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempTree t;
  t.Write("locked/inner", "");
  t.Write("open/inner", "");
  ASSERT_EQ(chmod(t.Path("locked").c_str(), 0), 0);
  auto snap = TakeSnapshot(t.Root());
  chmod(t.Path("locked").c_str(), 0755);
  ASSERT_TRUE(snap);
  EXPECT_EQ(Keys(*snap), (std::vector<std::string>{"locked", "open", "open/inner"}));
}

TEST(Snapshot, ChangedListsEveryDifferenceOnceInByteOrder) {
  const Seen file{10, 100, 5, false};
  const Seen dir{0, 0, 0, true};
  struct Case {
    const char* Name;
    Snapshot Before, Now;
    std::vector<std::string> Want;
  };
  const std::vector<Case> cases = {
      {"same", {{"a", file}, {"d", dir}}, {{"a", file}, {"d", dir}}, {}},
      {"added and removed", {{"a", file}, {"c", file}}, {{"b", file}, {"c", file}}, {"a", "b"}},
      {"size", {{"a", file}}, {{"a", Seen{11, 100, 5, false}}}, {"a"}},
      {"seconds", {{"a", file}}, {{"a", Seen{10, 101, 5, false}}}, {"a"}},
      {"nanoseconds", {{"a", file}}, {{"a", Seen{10, 100, 6, false}}}, {"a"}},
      {"kind", {{"a", dir}}, {{"a", Seen{0, 0, 0, false}}}, {"a"}},
      {"from empty", {}, {{"d", dir}, {"d/x", file}}, {"d", "d/x"}},
      {"to empty", {{"d", dir}, {"d/x", file}}, {}, {"d", "d/x"}},
      // '.' sorts before '/': byte order, not per element
      {"order", {{"d/x", file}}, {{"d.txt", file}, {"d", dir}}, {"d", "d.txt", "d/x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Changed(c.Before, c.Now), c.Want) << c.Name;
}

}  // namespace
}  // namespace veltrane::watch
