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
  std::string root;
  int next = 1;
  std::map<std::string, int> watched;  // path relative to root ("" for root) -> wd
  std::vector<int> removed;
  std::function<int(const std::string& rel)> fail;  // errno to fail with, 0 to succeed

  InotifyCalls Calls() {
    return InotifyCalls{
        [] { return -1; },
        [this](int, const std::string& path, uint32_t) {
          const std::string rel = path == root ? "" : path.substr(root.size() + 1);
          if (int err = fail ? fail(rel) : 0; err != 0) {
            errno = err;
            return -1;
          }
          auto [it, fresh] = watched.try_emplace(rel, next);
          if (fresh) ++next;
          return it->second;
        },
        [this](int, int wd) {
          removed.push_back(wd);
          std::erase_if(watched, [wd](const auto& kv) { return kv.second == wd; });
          return 0;
        },
    };
  }
  int Wd(const std::string& rel) const { return watched.at(rel); }
  Paths Watched() const {
    Paths out;
    for (const auto& [rel, wd] : watched) out.push_back(rel);
    return out;
  }
};

class InotifyTreeTest : public ::testing::Test {
 public:  // the table's event builders reach in
  void StartTree() {
    kernel_.root = tree_.root();
    it_ = std::make_unique<InotifyTree>(kernel_.Calls(), 3, tree_.root());
    auto st = it_->Start();
    ASSERT_TRUE(st) << st.error().text();
  }
  InotifyEvent Ev(const std::string& dir, uint32_t mask, const std::string& name = "") {
    return InotifyEvent{kernel_.Wd(dir), mask, 0, name};
  }

  TempTree tree_;
  FakeKernel kernel_;
  std::unique_ptr<InotifyTree> it_;
};

TEST_F(InotifyTreeTest, StartWatchesEveryDirectoryButNotLinks) {
  tree_.Write("d/e/f", "");
  tree_.Write("g", "");
  std::filesystem::create_directory_symlink(tree_.Path("d"), tree_.Path("link"));
  StartTree();
  EXPECT_EQ(kernel_.Watched(), (Paths{"", "d", "d/e"}));
  EXPECT_EQ(it_->Watches(), 3u);
  Batch b = it_->Take();
  EXPECT_TRUE(b.Paths.empty());
  EXPECT_FALSE(b.Rescan);
}

TEST_F(InotifyTreeTest, NewDirectoryIsWatchedWithItsContentsReported) {
  StartTree();
  // Files made before the watch on n existed show up through the listing.
  tree_.Write("n/a", "");
  tree_.Write("n/m/b", "");
  it_->Handle(Ev("", IN_CREATE | IN_ISDIR, "n"));
  EXPECT_EQ(it_->Take().Paths, (Paths{"n", "n/a", "n/m", "n/m/b"}));
  EXPECT_EQ(kernel_.Watched(), (Paths{"", "n", "n/m"}));

  it_->Handle(Ev("n/m", IN_CLOSE_WRITE, "b"));
  it_->Handle(Ev("n/m", IN_MODIFY, "b"));
  EXPECT_EQ(it_->Take().Paths, (Paths{"n/m/b"}));
}

TEST_F(InotifyTreeTest, EventsTellWhenARescanIsNeeded) {
  struct Case {
    const char* name;
    std::function<std::vector<InotifyEvent>(InotifyTreeTest&)> events;
    Paths want;
    bool rescan;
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
         int wd = t.kernel_.Wd("d");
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
    tree_.Remove("d");
    tree_.Mkdir("d");
    kernel_ = FakeKernel{};
    StartTree();
    for (const auto& ev : c.events(*this)) it_->Handle(ev);
    Batch b = it_->Take();
    EXPECT_EQ(b.Paths, c.want) << c.name;
    EXPECT_EQ(b.Rescan, c.rescan) << c.name;
    EXPECT_FALSE(it_->Take().Rescan) << c.name << ": Take clears the flag";
  }
}

TEST_F(InotifyTreeTest, OverflowRewatchesTheTree) {
  tree_.Mkdir("old");
  StartTree();
  const int old_wd = kernel_.Wd("old");
  // Changes whose events were lost: one directory came, one went.
  tree_.Mkdir("x/y");
  tree_.Remove("old");
  it_->Handle({-1, IN_Q_OVERFLOW, 0, ""});
  EXPECT_TRUE(it_->Take().Rescan);
  EXPECT_EQ(kernel_.Watched(), (Paths{"", "x", "x/y"}));
  EXPECT_EQ(kernel_.removed, (std::vector<int>{old_wd}));
  it_->Handle(Ev("x/y", IN_CREATE, "f"));
  EXPECT_EQ(it_->Take().Paths, (Paths{"x/y/f"}));
}

TEST_F(InotifyTreeTest, FailedWatchOfAnExistingDirectoryAsksForRescan) {
  StartTree();
  kernel_.fail = [](const std::string& rel) { return rel == "full" ? ENOSPC : 0; };
  tree_.Mkdir("full");
  it_->Handle(Ev("", IN_CREATE | IN_ISDIR, "full"));
  Batch b = it_->Take();
  EXPECT_EQ(b.Paths, (Paths{"full"}));
  EXPECT_TRUE(b.Rescan);

  // A directory that is gone again before its watch needs nothing more.
  it_->Handle(Ev("", IN_CREATE | IN_ISDIR, "gone"));
  b = it_->Take();
  EXPECT_EQ(b.Paths, (Paths{"gone"}));
  EXPECT_FALSE(b.Rescan);
}

TEST_F(InotifyTreeTest, MovedAwayDirectoryDropsItsWatches) {
  tree_.Mkdir("a/b");
  tree_.Mkdir("a.x");  // sorts between "a" and "a/": must stay
  StartTree();
  const int a = kernel_.Wd("a"), ab = kernel_.Wd("a/b");
  it_->Handle(Ev("", IN_MOVED_FROM | IN_ISDIR, "a"));
  EXPECT_EQ(it_->Take().Paths, (Paths{"a", "a/b"}));
  EXPECT_EQ(kernel_.Watched(), (Paths{"", "a.x"}));
  EXPECT_EQ(kernel_.removed, (std::vector<int>{a, ab}));
  // Late events of the dropped watches say nothing about this tree.
  it_->Handle({ab, IN_CREATE, 0, "late"});
  EXPECT_TRUE(it_->Take().Paths.empty());
}

TEST_F(InotifyTreeTest, LostRootIsWatchedAgainWhenItReturns) {
  tree_.Mkdir("r/d");
  kernel_.root = tree_.Path("r");
  InotifyTree it(kernel_.Calls(), 3, tree_.Path("r"));
  ASSERT_TRUE(it.Start());
  tree_.Remove("r");
  it.Handle({kernel_.Wd(""), IN_DELETE_SELF, 0, ""});
  EXPECT_TRUE(it.RootLost());
  EXPECT_TRUE(it.Take().Rescan);
  EXPECT_EQ(it.Watches(), 0u);

  kernel_.fail = [this](const std::string&) {
    return std::filesystem::exists(tree_.Path("r")) ? 0 : ENOENT;
  };
  it.Retry();
  EXPECT_TRUE(it.RootLost());
  EXPECT_FALSE(it.Take().Rescan);  // still gone: nothing new to say

  tree_.Mkdir("r/e");
  it.Retry();
  EXPECT_FALSE(it.RootLost());
  EXPECT_TRUE(it.Take().Rescan);
  EXPECT_EQ(kernel_.Watched(), (Paths{"", "e"}));
}

TEST_F(InotifyTreeTest, StartFailsOnlyWhenTheTreeCannotBeWatched) {
  struct Case {
    const char* name;
    std::string rel;  // where the watch fails
    int err;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"watch limit below", "d", ENOSPC, false},
      {"root refused", "", EACCES, false},
      {"root gone", "", ENOENT, false},
      {"unreadable directory below", "d", EACCES, true},
      {"directory gone meanwhile", "d", ENOENT, true},
  };
  tree_.Mkdir("d/e");
  kernel_.root = tree_.root();
  for (const auto& c : cases) {
    kernel_.watched.clear();
    kernel_.fail = [&c](const std::string& rel) { return rel == c.rel ? c.err : 0; };
    InotifyTree it(kernel_.Calls(), 3, tree_.root());
    auto st = it.Start();
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().sys(), c.err) << c.name;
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
    EXPECT_EQ(got[i].wd, events[i].wd);
    EXPECT_EQ(got[i].mask, events[i].mask);
    EXPECT_EQ(got[i].cookie, events[i].cookie);
    EXPECT_EQ(got[i].name, events[i].name);
  }
  // A record cut short is dropped, the ones before it kept.
  EXPECT_EQ(ParseInotifyEvents(buf.data(), buf.size() - 1).size(), 2u);
}

}  // namespace
}  // namespace veltrane::watch
