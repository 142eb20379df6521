// Context: cancellation and deadlines for long-lived work, as a tree.
//
// Cancelling a context cancels all of its children. A context with a deadline
// cancels itself when the deadline passes (Err() then is "context deadline
// exceeded"). Callbacks registered with OnCancel run once, on the cancelling
// thread, after the context is marked done; they must not block for long (they
// abort blocking I/O: close a socket, wake a queue). All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace veltrane::base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

class Context;
using Ctx = std::shared_ptr<Context>;

// Removes its callback from the context when destroyed (or on Reset); when the
// callback is running on another thread, waits until it has ended.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root context that is never cancelled by itself (Cancel still works on it).
  static Ctx Background();
  static Ctx WithCancel(const Ctx& parent);
  static Ctx WithDeadline(const Ctx& parent, TimePoint deadline);
  static Ctx WithTimeout(const Ctx& parent, Duration d) {
    return WithDeadline(parent, Clock::now() + d);
  }

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its children with "context canceled". Idempotent.
  void Cancel() { cancelWith(ErrorKind::kCanceled); }
  bool Done() const;
  // The reason once done ("context canceled" or "context deadline exceeded");
  // an Error with empty text while not done.
  Error Err() const;
  std::optional<TimePoint> Deadline() const { return deadline_; }

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the time or until done; true when the time came first.
  bool WaitUntil(TimePoint t) const;
  // Sleeps for d unless the context ends first; true when the whole wait passed.
  bool Sleep(Duration d) const { return WaitUntil(Clock::now() + d); }

  // Runs fn once when the context is cancelled: at once (on this thread) when it is
  // done already. The returned registration removes fn when it goes away.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn);

 private:
  friend class CancelRegistration;
  Context() = default;
  void cancelWith(ErrorKind kind);
  ErrorKind reason() const;
  void removeCallback(uint64_t id);
  static Ctx makeChild(const Ctx& parent);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  ErrorKind reason_ = ErrorKind::kCanceled;
  std::optional<TimePoint> deadline_;
  uint64_t nextID_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;  // not yet run
  uint64_t running_ = 0;                                 // the callback being run
  std::thread::id canceller_;                            // the thread that runs them
  CancelRegistration parentLink_;                        // cancels us when the parent is cancelled
  uint64_t timerID_ = 0;                                 // deadline timer
};

// Errors for ctx endings, usable without a context.
Error CanceledError();
Error DeadlineError();

}  // namespace veltrane::base
