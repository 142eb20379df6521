// Lock rules the compiler checks: Clang's thread-safety attributes behind macros.
//
// A member written GUARDED_BY(mu_) may be read or written only while mu_ is held;
// a method written REQUIRES(mu_) may be called only with mu_ held, EXCLUDES(mu_)
// only without it. Clang checks these with -Wthread-safety (scripts/check-threads.sh);
// other compilers see nothing. Lock types say how they take and give back their
// capability with CAPABILITY, SCOPED_CAPABILITY, ACQUIRE and RELEASE (base/mutex.h).
//
// Thread-safety: macros only; nothing runs.
#pragma once

#if defined(__clang__)
#define VELTRANE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VELTRANE_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock (a capability of the given kind, e.g. "mutex").
#define CAPABILITY(x) VELTRANE_THREAD_ATTRIBUTE(capability(x))
// A type whose objects hold a lock for as long as they live (RAII).
#define SCOPED_CAPABILITY VELTRANE_THREAD_ATTRIBUTE(scoped_lockable)

// The data member is read and written only with the lock held.
#define GUARDED_BY(x) VELTRANE_THREAD_ATTRIBUTE(guarded_by(x))
// What the pointer member points at is used only with the lock held.
#define PT_GUARDED_BY(x) VELTRANE_THREAD_ATTRIBUTE(pt_guarded_by(x))
// The locks are taken in the order written (a before b).
#define ACQUIRED_BEFORE(...) VELTRANE_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELTRANE_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))

// The caller holds the locks (exclusively), or holds them at least shared.
#define REQUIRES(...) VELTRANE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELTRANE_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the locks: the function takes them itself.
#define EXCLUDES(...) VELTRANE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// The function takes, or gives back, the locks (none named: the object itself).
#define ACQUIRE(...) VELTRANE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELTRANE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// The function takes the lock when it returns the value given first.
#define TRY_ACQUIRE(...) VELTRANE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The function checks at run time that the lock is held; afterwards it counts as held.
#define ASSERT_CAPABILITY(x) VELTRANE_THREAD_ATTRIBUTE(assert_capability(x))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) VELTRANE_THREAD_ATTRIBUTE(lock_returned(x))

// The function's body is not checked (say why where it is used).
#define NO_THREAD_SAFETY_ANALYSIS VELTRANE_THREAD_ATTRIBUTE(no_thread_safety_analysis)
