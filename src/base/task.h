// Tasks: threads bound to a context, and a group that joins them.
//
// TaskGroup::Go starts a thread; Wait (and the destructor) joins every thread the
// group started. A TaskGroup is thread-safe; Go may be called from its own tasks.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace veltrane::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(fn));
  }

  // Joins every task started so far and any started while waiting.
  void Wait() {
    for (;;) {
      std::list<std::thread> threads;
      {
        std::lock_guard lock(mu_);
        if (threads_.empty()) return;
        threads.swap(threads_);
      }
      for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
          t.detach();  // a task waiting on its own group must not join itself
        } else {
          t.join();
        }
      }
    }
  }

 private:
  std::mutex mu_;
  std::list<std::thread> threads_;
};

}  // namespace veltrane::base
