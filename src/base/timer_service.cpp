#include "base/timer_service.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace veltrane::base {

struct TimerService::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<TimePoint, uint64_t> by_time;
  std::map<uint64_t, std::pair<TimePoint, std::function<void()>>> by_id;
  uint64_t next_id = 1;
  bool stop = false;
  std::thread thread;

  void Loop() {
    std::unique_lock lock(mu);
    while (!stop) {
      if (by_time.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = by_time.begin();
      // A copy: the node may be erased while the lock is released in the wait.
      TimePoint when = first->first;
      if (Clock::now() < when) {
        cv.wait_until(lock, when);
        continue;
      }
      uint64_t id = first->second;
      by_time.erase(first);
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      auto fn = std::move(it->second.second);
      by_id.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }
};

TimerService::TimerService() : impl_(new Impl) {
  impl_->thread = std::thread([this] { impl_->Loop(); });
}

TimerService::~TimerService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
  delete impl_;
}

TimerService& TimerService::Get() {
  static TimerService service;
  return service;
}

uint64_t TimerService::Schedule(TimePoint t, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->next_id++;
    impl_->by_time.emplace(t, id);
    impl_->by_id.emplace(id, std::make_pair(t, std::move(fn)));
  }
  impl_->cv.notify_all();
  return id;
}

bool TimerService::Cancel(uint64_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_id.find(id);
  if (it == impl_->by_id.end()) return false;
  auto range = impl_->by_time.equal_range(it->second.first);
  for (auto r = range.first; r != range.second; ++r) {
    if (r->second == id) {
      impl_->by_time.erase(r);
      break;
    }
  }
  impl_->by_id.erase(it);
  return true;
}

}  // namespace veltrane::base
