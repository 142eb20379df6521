#include "base/context.h"

#include <thread>
#include <vector>

#include "base/timer_service.h"

namespace veltrane::base {

Error CanceledError() {
  return Error("context canceled", ErrorKind::kCanceled);
}
Error DeadlineError() {
  return Error("context deadline exceeded", ErrorKind::kDeadline);
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto ctx = ctx_.lock()) ctx->removeCallback(id_);
  ctx_.reset();
  id_ = 0;
}

Ctx Context::Background() {
  return Ctx(new Context());
}

Ctx Context::makeChild(const Ctx& parent) {
  Ctx child(new Context());
  if (parent) {
    std::weak_ptr<Context> weak = child;
    child->parentLink_ = parent->OnCancel([weak, p = parent.get()] {
      if (auto c = weak.lock()) c->cancelWith(p->reason());
    });
  }
  return child;
}

Ctx Context::WithCancel(const Ctx& parent) {
  return makeChild(parent);
}

Ctx Context::WithDeadline(const Ctx& parent, TimePoint deadline) {
  if (parent && parent->deadline_ && *parent->deadline_ < deadline) deadline = *parent->deadline_;
  Ctx child = makeChild(parent);
  child->deadline_ = deadline;
  std::weak_ptr<Context> weak = child;
  uint64_t id = TimerService::Get().Schedule(deadline, [weak] {
    if (auto c = weak.lock()) c->cancelWith(ErrorKind::kDeadline);
  });
  std::lock_guard lock(child->mu_);
  child->timerID_ = id;
  return child;
}

Context::~Context() {
  if (timerID_ != 0) TimerService::Get().Cancel(timerID_);
  parentLink_.Reset();
}

void Context::cancelWith(ErrorKind kind) {
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    reason_ = kind;
    canceller_ = std::this_thread::get_id();
    timer = timerID_;
    timerID_ = 0;
  }
  cv_.notify_all();
  if (timer != 0) TimerService::Get().Cancel(timer);
  // Callbacks run once the context is done: those that wake other waiters (a
  // queue's) must find Done() true. Children are cancelled here too, so a waiter
  // of this context may briefly see a child not yet done. Each runs outside the
  // lock; a registration removed meanwhile waits for its callback to end, so that
  // nothing a callback uses goes away under it.
  std::unique_lock lock(mu_);
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_ = node.key();
    lock.unlock();
    node.mapped()();
    node.mapped() = nullptr;  // what it captured goes before its removal may return
    lock.lock();
    running_ = 0;
    cv_.notify_all();
  }
}

ErrorKind Context::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  if (!done_) return Error();
  return reason_ == ErrorKind::kDeadline ? DeadlineError() : CanceledError();
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

bool Context::WaitUntil(TimePoint t) const {
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, t, [this] { return done_; });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      uint64_t id = nextID_++;
      callbacks_.emplace(id, std::move(fn));
      return CancelRegistration(weak_from_this(), id);
    }
  }
  fn();
  return CancelRegistration();
}

void Context::removeCallback(uint64_t id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Running on another thread: wait for it to end (on this one, the callback is
  // removing itself, or something it released is).
  if (canceller_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return running_ != id; });
}

}  // namespace veltrane::base
