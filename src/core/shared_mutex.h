#pragma once

// A shared mutex the compiler can reason about, like Mutex in core/mutex.h: under Clang with
// -Wthread-safety, a member marked GUARDED_BY it that is touched without the mutex held is a
// compile error; other compilers see a plain std::shared_timed_mutex.

#include <chrono>
#include <shared_mutex>

#include "core/mutex.h"

#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) CUSTOMER_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) CUSTOMER_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif
#ifndef ASSERT_SHARED_CAPABILITY
#define ASSERT_SHARED_CAPABILITY(x) CUSTOMER_THREAD_ANNOTATION(assert_shared_capability(x))
#endif

namespace customer::core {

// Held shared by many readers or exclusively by one writer; a writer may give up at a deadline.
// Its member names are the standard ones, so std::shared_lock holds it too.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) TRY_ACQUIRE(true) {
    return mutex_.try_lock_until(deadline);
  }

  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

  // Tells the analysis that the caller holds the mutex shared through an object it cannot
  // follow (a std::shared_lock moved into a longer-lived owner). Checks nothing at run time.
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_timed_mutex mutex_;
};

}  // namespace customer::core
