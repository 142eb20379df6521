// TaskSet: threads started for short or long tasks, joined as they finish.
//
// Unlike a plain group, a TaskSet joins every finished thread the next time a task
// starts, so an owner that starts many tasks over its life (one per job, one per
// piece served) never piles up finished threads. Wait joins all of them.
// Thread-safety: Go and Wait may be called from any thread, but Wait never from
// one of the set's own tasks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace veltrane::base {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { Wait(); }

  // Starts fn on a thread of its own; false (fn not run) when no thread can be made.
  bool Go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    reapLocked();
    uint64_t id = next_++;
    try {
      threads_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                         fn();
                         fn = nullptr;  // the task's captures go before it counts as finished
                         std::lock_guard done(mu_);
                         finished_.push_back(id);
                         cv_.notify_all();
                       }));
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Joins every task, including those started while waiting.
  void Wait() {
    std::unique_lock lock(mu_);
    for (;;) {
      reapLocked();
      if (threads_.empty()) return;
      cv_.wait(lock, [this] { return !finished_.empty(); });
    }
  }

  // The number of tasks not yet finished.
  size_t Running() {
    std::lock_guard lock(mu_);
    return threads_.size() - finished_.size();
  }

 private:
  void reapLocked() {
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      it->second.join();  // it has left fn and only returns now
      threads_.erase(it);
    }
    finished_.clear();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
};

}  // namespace veltrane::base
