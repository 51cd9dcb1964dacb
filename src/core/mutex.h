#pragma once

// A mutex the compiler can reason about. Under Clang with -Wthread-safety, a member marked
// GUARDED_BY(mutex_) that is touched without holding mutex_ is a compile error; other
// compilers see plain std::mutex and std::lock_guard.

#include <chrono>
#include <condition_variable>
#include <mutex>

// Abseil, which gRPC's headers bring in, defines some of the same names with the same
// meaning; whichever comes first stays.
#if defined(__clang__)
#define CUSTOMER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CUSTOMER_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) CUSTOMER_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY CUSTOMER_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) CUSTOMER_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) CUSTOMER_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef REQUIRES
#define REQUIRES(...) CUSTOMER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) CUSTOMER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) CUSTOMER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) CUSTOMER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) CUSTOMER_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS CUSTOMER_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

namespace customer::core {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // For condition variables only; the analysis cannot follow the lock through it.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope. Waiting on a condition variable goes through Wait, which
// keeps the analysis aware that the mutex is held before and after.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex while it waits, as std::condition_variable does; it is held again
  // when this returns. A predicate that reads guarded members says so with REQUIRES.
  template <typename Predicate>
  void Wait(std::condition_variable& condition, Predicate predicate) {
    condition.wait(lock_, std::move(predicate));
  }
  // For a moment without the mutex (a call that may call back into its owner).
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  template <typename Rep, typename Period>
  void WaitFor(std::condition_variable& condition, std::chrono::duration<Rep, Period> timeout) {
    condition.wait_for(lock_, timeout);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace customer::core
