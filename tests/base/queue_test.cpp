#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/task.h"

namespace veltrane::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, OfferDropsWhenFullAndNeverWaits) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.Offer(1));
  EXPECT_TRUE(q.Offer(2));
  EXPECT_FALSE(q.Offer(3));
  auto ctx = Context::Background();
  EXPECT_EQ(q.Pop(ctx), 1);
  EXPECT_EQ(q.Pop(ctx), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, PopEndsOnCancelAndCloseDrains) {
  BoundedQueue<int> q(4);
  auto ctx = Context::WithCancel(Context::Background());
  TaskGroup g;
  g.Go([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  g.Wait();
  auto bg = Context::Background();
  q.Offer(7);
  q.Close();
  EXPECT_FALSE(q.Offer(8));
  EXPECT_EQ(q.Pop(bg), 7);
  EXPECT_EQ(q.Pop(bg), std::nullopt);
}

TEST(BoundedQueue, PushWaitsForRoom) {
  BoundedQueue<int> q(1);
  auto ctx = Context::Background();
  q.Offer(1);
  TaskGroup g;
  g.Go([&] { EXPECT_TRUE(q.Push(ctx, 2)); });
  EXPECT_EQ(q.Pop(ctx), 1);
  EXPECT_EQ(q.Pop(ctx), 2);
  g.Wait();
  EXPECT_EQ(q.PopUntil(ctx, Clock::now() + 10ms), std::nullopt);
}

TEST(Signal, CoalescesNotifications) {
  Signal s;
  auto ctx = Context::Background();
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.Wait(ctx));
  EXPECT_FALSE(s.WaitUntil(ctx, Clock::now() + 10ms));
}

TEST(KeySet, CoalescesKeysAndTakesThemAll) {
  KeySet k(2);
  EXPECT_TRUE(k.Offer("a"));
  EXPECT_TRUE(k.Offer("a"));
  EXPECT_TRUE(k.Offer("b"));
  EXPECT_FALSE(k.Offer("c")) << "a third key waiting beside two";
  auto ctx = Context::WithCancel(Context::Background());
  EXPECT_EQ(k.Take(ctx), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(k.TakeNow().empty());
  EXPECT_TRUE(k.Offer("c"));
  EXPECT_EQ(k.TakeNow(), std::set<std::string>{"c"});

  TaskGroup g;
  g.Go([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  EXPECT_TRUE(k.Take(ctx).empty()) << "ends with its context";
}

}  // namespace
}  // namespace veltrane::base
