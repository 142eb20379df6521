#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/task.h"

namespace veltrane::base {
namespace {

using namespace std::chrono_literals;

TEST(MutexLock, UnlockAndLockHandTheMutexBackAndForth) {
  Mutex mu;
  {
    MutexLock lock(mu);
    std::thread other([&] { EXPECT_FALSE(mu.TryLock()); });
    other.join();
    lock.Unlock();
    std::thread free([&] {
      ASSERT_TRUE(mu.TryLock());
      mu.Unlock();
    });
    free.join();
    lock.Lock();
    std::thread again([&] { EXPECT_FALSE(mu.TryLock()); });
    again.join();
  }
  ASSERT_TRUE(mu.TryLock()) << "the lock's end lets go of the mutex";
  mu.Unlock();
}

TEST(MutexUnlock, LetsGoForItsScopeAndTakesTheMutexAgain) {
  Mutex mu;
  MutexLock lock(mu);
  {
    MutexUnlock unlocked(mu);
    std::thread free([&] {
      ASSERT_TRUE(mu.TryLock());
      mu.Unlock();
    });
    free.join();
  }
  std::thread held([&] { EXPECT_FALSE(mu.TryLock()); });
  held.join();
}

TEST(CondVar, WaitsEndWhenNotifiedOrWhenTheTimeRunsOut) {
  Mutex mu;
  CondVar cv;
  int n = 0;
  MutexLock lock(mu);
  EXPECT_FALSE(cv.WaitFor(mu, 10ms));
  EXPECT_FALSE(cv.WaitFor(mu, 10ms, [&] { return n > 0; }));
  EXPECT_FALSE(cv.WaitUntil(mu, Clock::now() + 10ms, [&] { return n > 0; }));

  TaskGroup g;
  g.Go([&] {
    MutexLock l(mu);
    n = 1;
    cv.NotifyAll();
  });
  // The mutex is let go while waiting, or the task could not set n.
  cv.Wait(mu, [&] { return n > 0; });
  EXPECT_EQ(n, 1);
  g.Go([&] {
    MutexLock l(mu);
    n = 2;
    cv.NotifyOne();
  });
  EXPECT_TRUE(cv.WaitFor(mu, 60s, [&] { return n == 2; }));
  lock.Unlock();
  g.Wait();
}

}  // namespace
}  // namespace veltrane::base
