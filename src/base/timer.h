// Ticker and one-shot Timer.
//
// Ticker is used by one loop: Wait blocks until the next tick or the context's end;
// ticks that a slow loop missed are dropped, not queued. Timer runs a short callback
// once on the shared timer thread unless stopped first; it is thread-safe.
#pragma once

#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/timer_service.h"

namespace veltrane::base {

class Ticker {
 public:
  explicit Ticker(Duration interval) : interval_(interval), next_(Clock::now() + interval) {}
  // True at the next tick; false when the context ended first.
  bool Wait(const Ctx& ctx) {
    if (!ctx->WaitUntil(next_)) return false;
    auto now = Clock::now();
    next_ += interval_;
    if (next_ <= now) next_ = now + interval_;
    return true;
  }
  void Reset(Duration interval) {
    interval_ = interval;
    next_ = Clock::now() + interval;
  }

 private:
  Duration interval_;
  TimePoint next_;
};

class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // (Re)arms the timer: fn runs once after d unless Stop or another Start comes first.
  void Start(Duration d, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (id_ != 0) TimerService::Get().Cancel(id_);
    id_ = TimerService::Get().Schedule(Clock::now() + d, std::move(fn));
  }
  // True when a pending callback was removed before it ran.
  bool Stop() {
    std::lock_guard lock(mu_);
    bool pending = id_ != 0 && TimerService::Get().Cancel(id_);
    id_ = 0;
    return pending;
  }

 private:
  std::mutex mu_;
  uint64_t id_ = 0;
};

}  // namespace veltrane::base
