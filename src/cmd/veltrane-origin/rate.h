// A token bucket: a sustained rate of events (or of their weight) with room for bursts.
// Not thread-safe; each connection keeps its own.
#pragma once

#include <algorithm>
#include <chrono>

namespace veltrane::origin {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  // rate events per second on average, up to burst at once; starts full.
  TokenBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}

  // Takes cost tokens at now (events of different weight, such as message bytes, may
  // share a bucket); false when fewer are left (the event is refused, nothing taken).
  bool Take(Clock::time_point now, double cost = 1.0) {
    if (started_) {
      std::chrono::duration<double> dt = now - last_;
      tokens_ = std::min(burst_, tokens_ + std::max(0.0, dt.count()) * rate_);
    }
    started_ = true;
    last_ = now;
    if (tokens_ < cost) return false;
    tokens_ -= cost;
    return true;
  }

 private:
  double rate_, burst_, tokens_;
  bool started_ = false;
  Clock::time_point last_{};
};

}  // namespace veltrane::origin
