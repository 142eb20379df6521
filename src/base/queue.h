// BoundedQueue<T>: a FIFO with room for N items; Signal, a wake-up queue of one; and
// KeySet, a set of up to N keys waiting to be acted on.
//
// Offer never waits: when the queue is full the item is dropped and Offer returns
// false. Push waits for room; Pop waits for an item. Both waits end when the given
// context ends or the queue is closed. After Close, Pop drains what is left, then
// returns nothing. All methods are thread-safe; no lock is held while the caller's
// code runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/context.h"

namespace veltrane::base {

// Wakes the waiters on cv (under mu) when ctx ends; nothing for no context.
inline CancelRegistration WakeOnCancel(const Ctx& ctx, std::mutex& mu,
                                       std::condition_variable& cv) {
  if (!ctx) return {};
  return ctx->OnCancel([&mu, &cv] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
}

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Adds the item when there is room; never blocks. False when full or closed.
  bool Offer(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for room; false when the context ended or the queue closed first.
  bool Push(const Ctx& ctx, T item) {
    auto reg = wakeOn(ctx);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || (ctx && ctx->Done()); });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  // Waits for an item; nothing when the context ended, or the queue is closed and empty.
  std::optional<T> Pop(const Ctx& ctx) { return PopUntil(ctx, TimePoint::max()); }

  // As Pop, but also gives up at the time.
  std::optional<T> PopUntil(const Ctx& ctx, TimePoint until) {
    auto reg = wakeOn(ctx);
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_ || (ctx && ctx->Done()); };
    if (until == TimePoint::max()) {
      cv_.wait(lock, ready);
    } else {
      cv_.wait_until(lock, until, ready);
    }
    if (items_.empty() || (ctx && ctx->Done())) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return item;
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return item;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  CancelRegistration wakeOn(const Ctx& ctx) { return WakeOnCancel(ctx, mu_, cv_); }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A wake-up queue of one: Notify never blocks and coalesces; Wait consumes it.
class Signal {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // Waits for a notification; false when the context ended first.
  bool Wait(const Ctx& ctx) { return WaitUntil(ctx, TimePoint::max()); }
  // Waits until a notification or the time; true only for a notification.
  bool WaitUntil(const Ctx& ctx, TimePoint until) {
    auto reg = WakeOnCancel(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    auto ready = [&] { return set_ || (ctx && ctx->Done()); };
    if (until == TimePoint::max()) {
      cv_.wait(lock, ready);
    } else {
      cv_.wait_until(lock, until, ready);
    }
    if (!set_ || (ctx && ctx->Done())) return false;
    set_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A set of keys waiting to be acted on (folder ids to save or announce). Offer
// never blocks and coalesces a key already waiting, so a burst of offers wakes the
// taker once; false when it holds capacity other keys. Take waits for a key and
// takes them all.
class KeySet {
 public:
  explicit KeySet(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  bool Offer(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      if (keys_.contains(key)) return true;
      if (keys_.size() >= capacity_) return false;
      keys_.insert(key);
      if (keys_.size() > 1) return true;  // the taker was woken by the first
    }
    cv_.notify_all();
    return true;
  }
  // Waits for a key; empty when the context ended first.
  std::set<std::string> Take(const Ctx& ctx) {
    auto reg = WakeOnCancel(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !keys_.empty() || (ctx && ctx->Done()); });
    if (ctx && ctx->Done()) return {};
    return std::exchange(keys_, {});
  }
  // The keys waiting now, taken.
  std::set<std::string> TakeNow() {
    std::lock_guard lock(mu_);
    return std::exchange(keys_, {});
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> keys_;
};

}  // namespace veltrane::base
