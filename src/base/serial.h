// Serial: a thread that runs posted closures one after another, in order.
//
// Used where callbacks must leave a thread that may not block (the network event
// loop) and must keep their order. Post is thread-safe and never blocks. Stop runs
// what was posted before it, then joins the thread; called from the serial thread
// itself (a closure that ends its owner), it only marks the end, and the thread
// finishes the queue and exits by itself, so a Serial may be destroyed from its own
// closures.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace veltrane::base {

class Serial {
 public:
  Serial() : state_(std::make_shared<State>()) {
    thread_ = std::thread([s = state_] { loop(s); });
  }
  ~Serial() { Stop(); }
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  // Queues fn; false (fn dropped) once Stop has been called.
  bool Post(std::function<void()> fn) {
    {
      std::lock_guard lock(state_->Mu);
      if (state_->Stopping) return false;
      state_->Tasks.push_back(std::move(fn));
    }
    state_->Cv.notify_one();
    return true;
  }

  bool OnSerialThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  void Stop() {
    {
      std::lock_guard lock(state_->Mu);
      state_->Stopping = true;
    }
    state_->Cv.notify_one();
    if (!thread_.joinable()) return;
    if (OnSerialThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  struct State {
    std::mutex Mu;
    std::condition_variable Cv;
    std::deque<std::function<void()>> Tasks;
    bool Stopping = false;
  };

  static void loop(const std::shared_ptr<State>& s) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(s->Mu);
        s->Cv.wait(lock, [&] { return s->Stopping || !s->Tasks.empty(); });
        if (s->Tasks.empty()) return;
        fn = std::move(s->Tasks.front());
        s->Tasks.pop_front();
      }
      fn();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace veltrane::base
