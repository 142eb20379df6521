#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/timer.h"

namespace veltrane::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::Background();
  auto a = Context::WithCancel(root);
  auto b = Context::WithCancel(a);
  auto sibling = Context::WithCancel(root);
  a->Cancel();
  EXPECT_TRUE(a->Done());
  EXPECT_TRUE(b->Done());
  EXPECT_EQ(b->Err().Text(), "context canceled");
  EXPECT_TRUE(b->Err().Is(ErrorKind::kCanceled));
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  EXPECT_EQ(root->Err().Text(), "");
}

TEST(Context, DeadlineCancelsWithItsOwnError) {
  auto root = Context::Background();
  auto ctx = Context::WithTimeout(root, 30ms);
  auto child = Context::WithCancel(ctx);
  child->Wait();
  EXPECT_EQ(ctx->Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(child->Err().Is(ErrorKind::kDeadline));
  // A child cannot outlive its parent's deadline.
  auto late = Context::WithTimeout(Context::WithTimeout(root, 10ms), 1h);
  EXPECT_LE(*late->Deadline(), Clock::now() + 10ms);
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, removed{0};
  auto keep = ctx->OnCancel([&] { ran++; });
  {
    auto gone = ctx->OnCancel([&] { removed++; });
  }
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Registering on a finished context runs at once.
  auto late = ctx->OnCancel([&] { ran++; });
  EXPECT_EQ(ran, 2);
}

// A registration removed while its callback runs on the cancelling thread waits
// for the callback, so that what the callback uses may go right after; a callback
// not yet run is removed without running, and one may remove itself.
TEST(Context, RemovingARunningCallbackWaitsForIt) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false}, later{false};
  auto first = std::make_unique<CancelRegistration>();
  *first = ctx->OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  auto second = ctx->OnCancel([&] { later = true; });
  CancelRegistration self;
  auto third = ctx->OnCancel([&] { self.Reset(); });
  self = std::move(third);
  std::thread canceller([&] { ctx->Cancel(); });
  while (!started) std::this_thread::yield();
  second.Reset();  // not run yet: removed at once
  first.reset();
  EXPECT_TRUE(finished);
  canceller.join();
  EXPECT_FALSE(later);
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx->Sleep(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(Context::Background()->Sleep(1ms));
}

TEST(Timer, StopPreventsTheCallback) {
  std::atomic<int> fired{0};
  Timer t;
  t.Start(20ms, [&] { fired++; });
  EXPECT_TRUE(t.Stop());
  Timer u;
  u.Start(1ms, [&] { fired += 10; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired, 10);
  EXPECT_FALSE(u.Stop());
}

}  // namespace
}  // namespace veltrane::base
