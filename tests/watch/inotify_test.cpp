// The inotify watcher on the real kernel, fed through a pipe, and its fallback.
#include "watch/inotify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>

#include "temp_tree.h"

namespace veltrane::watch {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

Options FastOptions() {
  Options o;
  o.PollInterval = 200ms;
  o.Coalesce = 100ms;
  return o;
}

class InotifyWatcherTest : public ::testing::Test {
 protected:
  void StartWatching(const std::string& root) {
    auto w = WatchInotify(bg_, root, FastOptions(), SystemInotifyCalls());
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_FALSE((*w)->Polling());
    watcher_ = std::move(*w);
  }
  std::optional<Batch> NextBatch() { return watcher_->NextUntil(bg_, base::Clock::now() + 3s); }
  // Paths of the next batch ("<none>" when none came).
  Paths NextPaths() {
    auto b = NextBatch();
    return b ? b->Paths : Paths{"<none>"};
  }
  void ExpectQuiet() { EXPECT_FALSE(watcher_->NextUntil(bg_, base::Clock::now() + 300ms)); }

  TempTree tree_;
  TempTree outside_;
  base::Ctx bg_ = base::Context::Background();
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(InotifyWatcherTest, ChangesInNewSubdirectoriesAreReported) {
  StartWatching(tree_.Root());
  tree_.Mkdir("n/m");
  EXPECT_EQ(NextPaths(), (Paths{"n", "n/m"}));
  tree_.Write("n/m/f", "x");
  EXPECT_EQ(NextPaths(), (Paths{"n/m/f"}));
}

TEST_F(InotifyWatcherTest, MovedInTreeIsReportedAndWatched) {
  outside_.Write("t/a", "1");
  outside_.Write("t/s/b", "2");
  StartWatching(tree_.Root());
  std::filesystem::rename(outside_.Path("t"), tree_.Path("t"));
  EXPECT_EQ(NextPaths(), (Paths{"t", "t/a", "t/s", "t/s/b"}));
  tree_.Write("t/s/c", "3");
  EXPECT_EQ(NextPaths(), (Paths{"t/s/c"}));
}

TEST_F(InotifyWatcherTest, MovedOutDirectoryIsNoLongerWatched) {
  tree_.Write("d/x", "1");
  tree_.Write("d/s/y", "2");
  StartWatching(tree_.Root());
  std::filesystem::rename(tree_.Path("d"), outside_.Path("d"));
  EXPECT_EQ(NextPaths(), (Paths{"d", "d/s"}));
  outside_.Write("d/x", "changed");
  outside_.Write("d/s/z", "new");
  tree_.Write("k", "");
  EXPECT_EQ(NextPaths(), (Paths{"k"}));
}

TEST_F(InotifyWatcherTest, RenamedDirectoryIsReportedUnderItsNewName) {
  tree_.Write("a/s/f", "1");
  StartWatching(tree_.Root());
  std::filesystem::rename(tree_.Path("a"), tree_.Path("b"));
  EXPECT_EQ(NextPaths(), (Paths{"a", "a/s", "b", "b/s", "b/s/f"}));
  tree_.Write("b/s/f", "22");
  EXPECT_EQ(NextPaths(), (Paths{"b/s/f"}));
}

TEST_F(InotifyWatcherTest, DeletedRootAsksForRescanAndIsWatchedOnceBack) {
  tree_.Write("r/a", "");
  StartWatching(tree_.Path("r"));
  tree_.Remove("r");
  std::optional<Batch> b;
  for (b = NextBatch(); b && !b->Rescan; b = NextBatch()) {
  }
  ASSERT_TRUE(b) << "no rescan after the root went";
  tree_.Mkdir("r");
  b = NextBatch();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Rescan);
  tree_.Write("r/new", "");
  EXPECT_EQ(NextPaths(), (Paths{"new"}));
}

// A pipe stands in for the inotify descriptor so the test decides what the kernel says.
TEST(InotifyPipe, OverflowYieldsRescan) {
  TempTree tree;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Like the kernel, the same descriptor again for a directory watched already.
  std::map<std::string, int> wds;
  InotifyCalls calls{
      [&] { return fds[0]; },
      [&](int, const std::string& path, uint32_t) {
        return wds.try_emplace(path, static_cast<int>(wds.size()) + 1).first->second;
      },
      [](int, int) { return 0; },
  };
  auto bg = base::Context::Background();
  auto w = WatchInotify(bg, tree.Root(), FastOptions(), calls);
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Polling());
  auto feed = [&](const InotifyEvent& ev) {
    std::string buf;
    AppendInotifyEvent(buf, ev);
    ASSERT_EQ(write(fds[1], buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  };

  feed({-1, IN_Q_OVERFLOW, 0, ""});
  auto b = (*w)->NextUntil(bg, base::Clock::now() + 3s);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Rescan);
  EXPECT_TRUE(b->Paths.empty());

  feed({1, IN_CLOSE_WRITE, 0, "x"});  // the root's watch
  b = (*w)->NextUntil(bg, base::Clock::now() + 3s);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Rescan);
  EXPECT_EQ(b->Paths, (Paths{"x"}));
  w->reset();
  close(fds[1]);
}

TEST(InotifyFallback, PollsWhenInotifyCannotStart) {
  struct Case {
    const char* Name;
    int InitErr;      // inotify_init1 fails with this
    std::string Rel;  // the watch of this directory fails ...
    int WatchErr;     // ... with this
    bool Polling;
  };
  const std::vector<Case> cases = {
      {"no descriptor", EMFILE, "", 0, true},
      {"root refused", 0, "", EACCES, true},
      {"watch limit below the root", 0, "d", ENOSPC, true},
      {"unreadable directory below", 0, "d", EACCES, false},
      {"all well", 0, "", 0, false},
  };
  auto bg = base::Context::Background();
  for (const auto& c : cases) {
    TempTree tree;
    tree.Mkdir("d");
    InotifyCalls sys = SystemInotifyCalls();
    InotifyCalls calls{
        [&] {
          if (c.InitErr == 0) return sys.Init();
          errno = c.InitErr;
          return -1;
        },
        [&](int fd, const std::string& path, uint32_t mask) {
          const bool hit =
              c.WatchErr != 0 && path == (c.Rel.empty() ? tree.Root() : tree.Path(c.Rel));
          if (!hit) return sys.AddWatch(fd, path, mask);
          errno = c.WatchErr;
          return -1;
        },
        sys.RmWatch,
    };
    auto w = WatchInotify(bg, tree.Root(), FastOptions(), calls);
    ASSERT_TRUE(w) << c.Name;
    EXPECT_EQ((*w)->Polling(), c.Polling) << c.Name;
    tree.Write("n", "");  // whichever watcher it is, it works
    auto b = (*w)->NextUntil(bg, base::Clock::now() + 3s);
    ASSERT_TRUE(b) << c.Name;
    EXPECT_EQ(b->Paths, (Paths{"n"})) << c.Name;
  }
}

}  // namespace
}  // namespace veltrane::watch
