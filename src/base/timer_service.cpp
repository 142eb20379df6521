#include "base/timer_service.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace veltrane::base {

struct TimerService::Impl {
  std::mutex Mu;
  std::condition_variable Cv;
  std::multimap<TimePoint, uint64_t> ByTime;
  std::map<uint64_t, std::pair<TimePoint, std::function<void()>>> ByID;
  uint64_t NextID = 1;
  bool Stop = false;
  std::thread Thread;

  void Loop() {
    std::unique_lock lock(Mu);
    while (!Stop) {
      if (ByTime.empty()) {
        Cv.wait(lock);
        continue;
      }
      auto first = ByTime.begin();
      // A copy: the node may be erased while the lock is released in the wait.
      TimePoint when = first->first;
      if (Clock::now() < when) {
        Cv.wait_until(lock, when);
        continue;
      }
      uint64_t id = first->second;
      ByTime.erase(first);
      auto it = ByID.find(id);
      if (it == ByID.end()) continue;
      auto fn = std::move(it->second.second);
      ByID.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }
};

TimerService::TimerService() : impl_(new Impl) {
  impl_->Thread = std::thread([this] { impl_->Loop(); });
}

TimerService::~TimerService() {
  {
    std::lock_guard lock(impl_->Mu);
    impl_->Stop = true;
  }
  impl_->Cv.notify_all();
  impl_->Thread.join();
  delete impl_;
}

TimerService& TimerService::Get() {
  static TimerService service;
  return service;
}

uint64_t TimerService::Schedule(TimePoint t, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(impl_->Mu);
    id = impl_->NextID++;
    impl_->ByTime.emplace(t, id);
    impl_->ByID.emplace(id, std::make_pair(t, std::move(fn)));
  }
  impl_->Cv.notify_all();
  return id;
}

bool TimerService::Cancel(uint64_t id) {
  std::lock_guard lock(impl_->Mu);
  auto it = impl_->ByID.find(id);
  if (it == impl_->ByID.end()) return false;
  auto range = impl_->ByTime.equal_range(it->second.first);
  for (auto r = range.first; r != range.second; ++r) {
    if (r->second == id) {
      impl_->ByTime.erase(r);
      break;
    }
  }
  impl_->ByID.erase(it);
  return true;
}

}  // namespace veltrane::base
