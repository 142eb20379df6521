// TimerService: one process-wide thread that runs short callbacks at given times.
//
// Used for context deadlines and one-shot timers. Callbacks run on the service's
// thread and must not block; they typically cancel a context or signal a queue.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"

namespace veltrane::base {

class TimerService {
 public:
  static TimerService& Get();
  // Schedules fn at t; returns an id for Cancel (never 0).
  uint64_t Schedule(TimePoint t, std::function<void()> fn);
  // Removes a pending callback; true when it had not run yet. Does not wait for a
  // callback that is running right now.
  bool Cancel(uint64_t id);

 private:
  TimerService();
  ~TimerService();
  struct Impl;
  Impl* impl_;
};

}  // namespace veltrane::base
