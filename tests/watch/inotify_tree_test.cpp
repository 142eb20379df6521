// How inotify events become paths and watches, with a fake kernel.
#include "watch/inotify_tree.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "temp_tree.h"

namespace veltrane::watch {
namespace {

using Paths = std::vector<std::string>;

// Hands out watch descriptors per path (the same one again for a watched path, as
// the kernel does for a watched directory) and fails where told to.
struct FakeKernel {
  std::string Root;
  int Next = 1;
  std::map<std::string, int> Watched;  // path relative to root ("" for root) -> wd
  std::vector<int> Removed;
  std::function<int(const std::string& rel)> Fail;  // errno to fail with, 0 to succeed

  InotifyCalls Calls() {
    return InotifyCalls{
        [] { return -1; },
        [this](int, const std::string& path, uint32_t) {
          const std::string rel = path == Root ? "" : path.substr(Root.size() + 1);
          if (int err = Fail ? Fail(rel) : 0; err != 0) {
            errno = err;
            return -1;
          }
          auto [it, fresh] = Watched.try_emplace(rel, Next);
          if (fresh) ++Next;
          return it->second;
        },
        [this](int, int wd) {
          Removed.push_back(wd);
          std::erase_if(Watched, [wd](const auto& kv) { return kv.second == wd; });
          return 0;
        },
    };
  }
  int Wd(const std::string& rel) const { return Watched.at(rel); }
  Paths WatchedPaths() const {
    Paths out;
    for (const auto& [rel, wd] : Watched) out.push_back(rel);
    return out;
  }
};

class InotifyTreeTest : public ::testing::Test {
 public:  // the table's event builders reach in
  void StartTree() {
    Kernel.Root = Tree.Root();
    It = std::make_unique<InotifyTree>(Kernel.Calls(), 3, Tree.Root());
    auto st = It->Start();
    ASSERT_TRUE(st) << st.error().Text();
  }
  InotifyEvent Ev(const std::string& dir, uint32_t mask, const std::string& name = "") {
    return InotifyEvent{Kernel.Wd(dir), mask, 0, name};
  }

  TempTree Tree;
  FakeKernel Kernel;
  std::unique_ptr<InotifyTree> It;
};

TEST_F(InotifyTreeTest, StartWatchesEveryDirectoryButNotLinks) {
  Tree.Write("d/e/f", "");
  Tree.Write("g", "");
  std::filesystem::create_directory_symlink(Tree.Path("d"), Tree.Path("link"));
  StartTree();
  EXPECT_EQ(Kernel.WatchedPaths(), (Paths{"", "d", "d/e"}));
  EXPECT_EQ(It->Watches(), 3u);
  Batch b = It->Take();
  EXPECT_TRUE(b.Paths.empty());
  EXPECT_FALSE(b.Rescan);
}

TEST_F(InotifyTreeTest, NewDirectoryIsWatchedWithItsContentsReported) {
  StartTree();
  // Files made before the watch on n existed show up through the listing.
  Tree.Write("n/a", "");
  Tree.Write("n/m/b", "");
  It->Handle(Ev("", IN_CREATE | IN_ISDIR, "n"));
  EXPECT_EQ(It->Take().Paths, (Paths{"n", "n/a", "n/m", "n/m/b"}));
  EXPECT_EQ(Kernel.WatchedPaths(), (Paths{"", "n", "n/m"}));

  It->Handle(Ev("n/m", IN_CLOSE_WRITE, "b"));
  It->Handle(Ev("n/m", IN_MODIFY, "b"));
  EXPECT_EQ(It->Take().Paths, (Paths{"n/m/b"}));
}

TEST_F(InotifyTreeTest, EventsTellWhenARescanIsNeeded) {
  struct Case {
    const char* Name;
    std::function<std::vector<InotifyEvent>(InotifyTreeTest&)> Events;
    Paths Want;
    bool Rescan;
  };
  const std::vector<Case> cases = {
      {"overflow",
       [](auto&) {
         return std::vector<InotifyEvent>{{-1, IN_Q_OVERFLOW, 0, ""}};
       },
       {},
       true},
      {"watch dropped by the kernel",
       [](auto& t) { return std::vector<InotifyEvent>{t.Ev("d", IN_IGNORED)}; },
       {},
       true},
      {"directory deleted, child first",
       [](auto& t) {
         return std::vector<InotifyEvent>{t.Ev("d", IN_DELETE_SELF), t.Ev("d", IN_IGNORED),
                                          t.Ev("", IN_DELETE | IN_ISDIR, "d")};
       },
       {"d"},
       false},
      {"directory deleted, parent first",
       [](auto& t) {
         int wd = t.Kernel.Wd("d");
         return std::vector<InotifyEvent>{t.Ev("", IN_DELETE | IN_ISDIR, "d"),
                                          {wd, IN_DELETE_SELF, 0, ""},
                                          {wd, IN_IGNORED, 0, ""}};
       },
       {"d"},
       false},
      {"attribute change",
       [](auto& t) { return std::vector<InotifyEvent>{t.Ev("d", IN_ATTRIB, "f")}; },
       {"d/f"},
       false},
      {"unknown watch",
       [](auto&) {
         return std::vector<InotifyEvent>{{999, IN_CREATE, 0, "x"}};
       },
       {},
       false},
  };
  for (const auto& c : cases) {
    Tree.Remove("d");
    Tree.Mkdir("d");
    Kernel = FakeKernel{};
    StartTree();
    for (const auto& ev : c.Events(*this)) It->Handle(ev);
    Batch b = It->Take();
    EXPECT_EQ(b.Paths, c.Want) << c.Name;
    EXPECT_EQ(b.Rescan, c.Rescan) << c.Name;
    EXPECT_FALSE(It->Take().Rescan) << c.Name << ": Take clears the flag";
  }
}

TEST_F(InotifyTreeTest, OverflowRewatchesTheTree) {
  Tree.Mkdir("old");
  StartTree();
  const int oldWd = Kernel.Wd("old");
  // Changes whose events were lost: one directory came, one went.
  Tree.Mkdir("x/y");
  Tree.Remove("old");
  It->Handle({-1, IN_Q_OVERFLOW, 0, ""});
  EXPECT_TRUE(It->Take().Rescan);
  EXPECT_EQ(Kernel.WatchedPaths(), (Paths{"", "x", "x/y"}));
  EXPECT_EQ(Kernel.Removed, (std::vector<int>{oldWd}));
  It->Handle(Ev("x/y", IN_CREATE, "f"));
  EXPECT_EQ(It->Take().Paths, (Paths{"x/y/f"}));
}

TEST_F(InotifyTreeTest, FailedWatchOfAnExistingDirectoryAsksForRescan) {
  StartTree();
  Kernel.Fail = [](const std::string& rel) { return rel == "full" ? ENOSPC : 0; };
  Tree.Mkdir("full");
  It->Handle(Ev("", IN_CREATE | IN_ISDIR, "full"));
  Batch b = It->Take();
  EXPECT_EQ(b.Paths, (Paths{"full"}));
  EXPECT_TRUE(b.Rescan);

  // A directory that is gone again before its watch needs nothing more.
  It->Handle(Ev("", IN_CREATE | IN_ISDIR, "gone"));
  b = It->Take();
  EXPECT_EQ(b.Paths, (Paths{"gone"}));
  EXPECT_FALSE(b.Rescan);
}

TEST_F(InotifyTreeTest, MovedAwayDirectoryDropsItsWatches) {
  Tree.Mkdir("a/b");
  Tree.Mkdir("a.x");  // sorts between "a" and "a/": must stay
  StartTree();
  const int a = Kernel.Wd("a"), ab = Kernel.Wd("a/b");
  It->Handle(Ev("", IN_MOVED_FROM | IN_ISDIR, "a"));
  EXPECT_EQ(It->Take().Paths, (Paths{"a", "a/b"}));
  EXPECT_EQ(Kernel.WatchedPaths(), (Paths{"", "a.x"}));
  EXPECT_EQ(Kernel.Removed, (std::vector<int>{a, ab}));
  // Late events of the dropped watches say nothing about this tree.
  It->Handle({ab, IN_CREATE, 0, "late"});
  EXPECT_TRUE(It->Take().Paths.empty());
}

TEST_F(InotifyTreeTest, LostRootIsWatchedAgainWhenItReturns) {
  Tree.Mkdir("r/d");
  Kernel.Root = Tree.Path("r");
  InotifyTree it(Kernel.Calls(), 3, Tree.Path("r"));
  ASSERT_TRUE(it.Start());
  Tree.Remove("r");
  it.Handle({Kernel.Wd(""), IN_DELETE_SELF, 0, ""});
  EXPECT_TRUE(it.RootLost());
  EXPECT_TRUE(it.Take().Rescan);
  EXPECT_EQ(it.Watches(), 0u);

  Kernel.Fail = [this](const std::string&) {
    return std::filesystem::exists(Tree.Path("r")) ? 0 : ENOENT;
  };
  it.Retry();
  EXPECT_TRUE(it.RootLost());
  EXPECT_FALSE(it.Take().Rescan);  // still gone: nothing new to say

  Tree.Mkdir("r/e");
  it.Retry();
  EXPECT_FALSE(it.RootLost());
  EXPECT_TRUE(it.Take().Rescan);
  EXPECT_EQ(Kernel.WatchedPaths(), (Paths{"", "e"}));
}

TEST_F(InotifyTreeTest, StartFailsOnlyWhenTheTreeCannotBeWatched) {
  struct Case {
    const char* Name;
    std::string Rel;  // where the watch fails
    int Err;
    bool Ok;
  };
  const std::vector<Case> cases = {
      {"watch limit below", "d", ENOSPC, false},
      {"root refused", "", EACCES, false},
      {"root gone", "", ENOENT, false},
      {"unreadable directory below", "d", EACCES, true},
      {"directory gone meanwhile", "d", ENOENT, true},
  };
  Tree.Mkdir("d/e");
  Kernel.Root = Tree.Root();
  for (const auto& c : cases) {
    Kernel.Watched.clear();
    Kernel.Fail = [&c](const std::string& rel) { return rel == c.Rel ? c.Err : 0; };
    InotifyTree it(Kernel.Calls(), 3, Tree.Root());
    auto st = it.Start();
    EXPECT_EQ(st.has_value(), c.Ok) << c.Name;
    if (!st) {
      EXPECT_EQ(st.error().Sys(), c.Err) << c.Name;
    }
  }
}

TEST(InotifyEvents, ParseReadsWhatTheKernelWrites) {
  const std::vector<InotifyEvent> events = {
      {1, IN_CREATE | IN_ISDIR, 0, "dir"},
      {-1, IN_Q_OVERFLOW, 0, ""},
      {7, IN_MOVED_TO, 42, std::string(40, 'n')},
  };
  std::string buf;
  for (const auto& ev : events) AppendInotifyEvent(buf, ev);
  auto got = ParseInotifyEvents(buf.data(), buf.size());
  ASSERT_EQ(got.size(), events.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Wd, events[i].Wd);
    EXPECT_EQ(got[i].Mask, events[i].Mask);
    EXPECT_EQ(got[i].Cookie, events[i].Cookie);
    EXPECT_EQ(got[i].Name, events[i].Name);
  }
  // A record cut short is dropped, the ones before it kept.
  EXPECT_EQ(ParseInotifyEvents(buf.data(), buf.size() - 1).size(), 2u);
}

}  // namespace
}  // namespace veltrane::watch
