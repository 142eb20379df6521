// Compiled, never run, by the ThreadRules tests with clang's thread-safety
// analysis: each case breaks one lock rule and must fail to compile, naming it;
// the code without a case keeps every rule and must compile.
#include <chrono>

#include "base/mutex.h"

namespace veltrane::base {

class Counter {
 public:
  void Add() EXCLUDES(mu_) {
#if defined(UNGUARDED_WRITE)
    n_++;
#elif defined(CALL_WITHOUT_LOCK)
    addLocked();
#elif defined(LOCK_TWICE)
    MutexLock a(mu_);
    MutexLock b(mu_);
#elif defined(USE_AFTER_UNLOCK)
    MutexLock lock(mu_);
    lock.Unlock();
    n_++;
#elif defined(UNGUARDED_PREDICATE)
    MutexLock lock(mu_);
    cv_.Wait(mu_, [this] { return n_ > 0; });
#elif defined(WAIT_WITHOUT_LOCK)
    cv_.Wait(mu_);
#elif defined(USE_WHILE_UNLOCKED)
    MutexLock lock(mu_);
    {
      MutexUnlock unlocked(mu_);
      n_++;
    }
#else
    MutexLock lock(mu_);
    addLocked();
    lock.Unlock();
    lock.Lock();
    n_++;
    (void)cv_.WaitFor(mu_, std::chrono::milliseconds(1), [this]() REQUIRES(mu_) { return n_ > 0; });
#endif
  }
  void Twice() {
    MutexLock lock(mu_);
    addLocked();
#if defined(CALL_EXCLUDED)
    Add();
#endif
  }
  void Ordered() {
#if defined(WRONG_ORDER)
    MutexLock lock(mu_);
    MutexLock first(first_);
#else
    MutexLock first(first_);
    MutexLock lock(mu_);
#endif
    n_++;
  }

 private:
  void addLocked() REQUIRES(mu_) {
    n_++;
    {
      MutexUnlock unlocked(mu_);
      Other();
    }
    n_++;
  }
  void Other() EXCLUDES(mu_) {}

  Mutex first_;
  Mutex mu_ ACQUIRED_AFTER(first_);
  CondVar cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

void Use() {
  Counter c;
  c.Add();
  c.Twice();
  c.Ordered();
}

}  // namespace veltrane::base
