// Behaviour shared by the polling and the inotify watcher, on a real tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "temp_tree.h"
#include "watch/watch.h"
#ifdef __linux__
#include "watch/inotify.h"
#endif

namespace veltrane::watch {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

enum class Kind { kPolling, kInotify };

// Short intervals keep the tests fast. The polling tests make their changes right
// after Watch returns, well before the first poll.
Options TestOptions(Kind kind) {
  Options o;
  o.PollInterval = 300ms;
  o.Coalesce = kind == Kind::kPolling ? 50ms : 200ms;
  return o;
}

base::Result<std::unique_ptr<Watcher>> Start(Kind kind, const base::Ctx& ctx,
                                             const std::string& root, Options o) {
#ifdef __linux__
  if (kind == Kind::kInotify) return WatchInotify(ctx, root, o, SystemInotifyCalls());
#endif
  return Watch(ctx, root, o);
}

class WatcherTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
#ifndef __linux__
    if (GetParam() == Kind::kInotify) GTEST_SKIP() << "no inotify here";
#endif
  }
  void StartWatching(Options o) {
    auto w = Start(GetParam(), ctx_, tree_.Root(), o);
    ASSERT_TRUE(w) << w.error().Text();
    watcher_ = std::move(*w);
    ASSERT_EQ(watcher_->Polling(), GetParam() == Kind::kPolling);
  }
  void StartWatching() {
    StartWatching(TestOptions(GetParam()));
  }

  // The next batch, or nothing when none comes within a generous limit.
  std::optional<Batch> NextBatch() {
    return watcher_->NextUntil(bg_, base::Clock::now() + 3s);
  }
  // Long enough for one more poll and coalescing round to have come through.
  void ExpectQuiet() {
    const Options o = TestOptions(GetParam());
    auto extra = watcher_->NextUntil(bg_, base::Clock::now() + o.PollInterval + o.Coalesce + 100ms);
    EXPECT_FALSE(extra) << "unexpected batch of " << extra->Paths.size() << " paths";
  }

  TempTree tree_;
  base::Ctx bg_ = base::Context::Background();
  base::Ctx ctx_ = base::Context::WithCancel(bg_);
  std::unique_ptr<Watcher> watcher_;
};

TEST_P(WatcherTest, FileChangedSeveralTimesIsListedOnceInOneBatch) {
  tree_.Write("f", "");
  tree_.Write("other", "");
  StartWatching();
  for (int i = 1; i <= 3; ++i) tree_.Write("f", std::string(i, 'x'));
  auto got = NextBatch();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Paths, (Paths{"f"}));
  EXPECT_FALSE(got->Rescan);
  ExpectQuiet();
}

TEST_P(WatcherTest, NewDirectoryWithFilesIsOneSortedBatch) {
  StartWatching();
  tree_.Mkdir("d");
  for (const char* name : {"d/c", "d/a", "d/b"}) tree_.Write(name, "data");
  auto got = NextBatch();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Paths, (Paths{"d", "d/a", "d/b", "d/c"}));
  ExpectQuiet();
}

TEST_P(WatcherTest, DeletedDirectoryIsReportedWithEverythingBelow) {
  tree_.Write("d/x", "1");
  tree_.Write("d/sub/y", "2");
  tree_.Write("keep", "3");
  StartWatching();
  tree_.Remove("d");
  auto got = NextBatch();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Paths, (Paths{"d", "d/sub", "d/sub/y", "d/x"}));
}

TEST_P(WatcherTest, ReadingIsNotReported) {
  tree_.Write("f", "content");
  StartWatching();
  EXPECT_EQ(tree_.Read("f"), "content");
  if (GetParam() == Kind::kPolling) {
    // Only the access time moves; inotify may report this one as an attribute change.
    struct timespec times[2] = {{12345, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree_.Path("f").c_str(), times, 0), 0);
  }
  tree_.Write("g", "");  // proves the watcher is alive and shows what it reports
  auto got = NextBatch();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Paths, (Paths{"g"}));
  ExpectQuiet();
}

TEST_P(WatcherTest, CancellingTheContextClosesTheStream) {
  Options o = TestOptions(GetParam());
  o.PollInterval = 1h;  // the poller sleeps, the inotify reader waits in poll()
  StartWatching(o);
  auto next = std::async(std::launch::async, [&] { return watcher_->Next(bg_); });
  std::this_thread::sleep_for(20ms);
  ctx_->Cancel();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(next.get());
  EXPECT_TRUE(watcher_->Closed());
  watcher_.reset();  // joins both threads
}

TEST_P(WatcherTest, DestroyingTheWatcherStopsIt) {
  StartWatching();
  tree_.Write("f", "");
  auto got = NextBatch();  // threads busy with real work before teardown
  ASSERT_TRUE(got);
  watcher_.reset();
  EXPECT_FALSE(ctx_->Done());  // only the watcher's own context ended
}

TEST_P(WatcherTest, RootThatCannotBeReadIsAnError) {
  tree_.Write("file", "");
  for (const std::string& root : {tree_.Path("missing"), tree_.Path("file")}) {
    auto w = Start(GetParam(), ctx_, root, TestOptions(GetParam()));
    EXPECT_FALSE(w) << root;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WatcherTest, ::testing::Values(Kind::kPolling, Kind::kInotify),
                         [](const auto& info) {
                           return info.param == Kind::kPolling ? "Polling" : "Inotify";
                         });

TEST(PollingWatcher, DeletedRootIsRetriedSilently) {
  TempTree tree;
  tree.Write("r/a", "");
  const std::string root = tree.Path("r");
  auto bg = base::Context::Background();
  auto w = Watch(bg, root, TestOptions(Kind::kPolling));
  ASSERT_TRUE(w);
  tree.Remove("r");
  // Several polls fail: nothing is sent and the stream stays open.
  EXPECT_FALSE((*w)->NextUntil(bg, base::Clock::now() + 1s));
  EXPECT_FALSE((*w)->Closed());
  // The next good snapshot is compared with the last good one.
  tree.Write("r/new", "");
  auto got = (*w)->NextUntil(bg, base::Clock::now() + 3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Paths, (Paths{"a", "new"}));
  EXPECT_FALSE(got->Rescan);
}

TEST(PollingWatcher, WatchBestCanBeToldToPoll) {
  TempTree tree;
  Options o;
  o.ForcePolling = true;
  auto w = WatchBest(base::Context::Background(), tree.Root(), o);
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)->Polling());
}

}  // namespace
}  // namespace veltrane::watch
