// The annotated locks (base/mutex.h) against the std types they wrap, measured in
// the same run: one thread locking alone, four threads contending, and a ping-pong
// of two threads over a condition variable. Prints "<case> <std ns> <base ns>" per
// operation (the best of 5 runs each).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace {

using veltrane::base::CondVar;
using veltrane::base::Mutex;
using veltrane::base::MutexLock;

// ns per operation of fn(ops), the best of 5 runs.
double Best(int64_t ops, const std::function<void(int64_t)>& fn) {
  double best = 1e18;
  for (int i = 0; i < 5; i++) {
    auto t0 = std::chrono::steady_clock::now();
    fn(ops);
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0);
    best = std::min(best, ns.count() / static_cast<double>(ops));
  }
  return best;
}

template <class Body>
void Threads(int n, Body body) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; i++) ts.emplace_back(body);
  for (auto& t : ts) t.join();
}

// Two threads hand a turn back and forth rounds times.
void StdPingPong(int64_t rounds) {
  std::mutex mu;
  std::condition_variable cv;
  int64_t turn = 0;
  std::thread other([&] {
    std::unique_lock lock(mu);
    for (int64_t i = 0; i < rounds; i++) {
      cv.wait(lock, [&] { return turn % 2 == 1; });
      turn++;
      cv.notify_one();
    }
  });
  std::unique_lock lock(mu);
  for (int64_t i = 0; i < rounds; i++) {
    turn++;
    cv.notify_one();
    cv.wait(lock, [&] { return turn % 2 == 0; });
  }
  lock.unlock();
  other.join();
}

void BasePingPong(int64_t rounds) {
  Mutex mu;
  CondVar cv;
  int64_t turn = 0;
  std::thread other([&] {
    MutexLock lock(mu);
    for (int64_t i = 0; i < rounds; i++) {
      cv.Wait(mu, [&] { return turn % 2 == 1; });
      turn++;
      cv.NotifyOne();
    }
  });
  MutexLock lock(mu);
  for (int64_t i = 0; i < rounds; i++) {
    turn++;
    cv.NotifyOne();
    cv.Wait(mu, [&] { return turn % 2 == 0; });
  }
  lock.Unlock();
  other.join();
}

}  // namespace

int main() {
  constexpr int64_t kOps = 20000000;
  int64_t sink = 0;
  const double stdAlone = Best(kOps, [&](int64_t ops) {
    std::mutex mu;
    for (int64_t i = 0; i < ops; i++) {
      std::lock_guard lock(mu);
      sink++;
    }
  });
  const double baseAlone = Best(kOps, [&](int64_t ops) {
    Mutex mu;
    for (int64_t i = 0; i < ops; i++) {
      MutexLock lock(mu);
      sink++;
    }
  });
  std::printf("alone %.2f %.2f\n", stdAlone, baseAlone);

  constexpr int kThreads = 4;
  const double stdShared = Best(kOps / 10, [&](int64_t ops) {
    std::mutex mu;
    Threads(kThreads, [&] {
      for (int64_t i = 0; i < ops / kThreads; i++) {
        std::lock_guard lock(mu);
        sink++;
      }
    });
  });
  const double baseShared = Best(kOps / 10, [&](int64_t ops) {
    Mutex mu;
    Threads(kThreads, [&] {
      for (int64_t i = 0; i < ops / kThreads; i++) {
        MutexLock lock(mu);
        sink++;
      }
    });
  });
  std::printf("contended %.2f %.2f\n", stdShared, baseShared);

  constexpr int64_t kRounds = 100000;
  std::printf("ping-pong %.0f %.0f\n", Best(kRounds, StdPingPong), Best(kRounds, BasePingPong));
  return sink == 0 ? 1 : 0;
}
