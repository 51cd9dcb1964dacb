#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

namespace customer::core {

// A few threads working a queue of bounded length. A job is refused, never waited for, when
// the queue is full or the executor stops: the caller keeps another way to get it done.
// Every accepted job runs exactly once; it receives a context that ends when the stop's wait
// is over, so a job that starts (or still runs) after that sees it ended and gives up.
class BoundedExecutor {
 public:
  using Job = std::function<void(const Context&)>;

  // At least one thread; a queue of 0 refuses every job.
  BoundedExecutor(std::size_t threads, std::size_t queue);
  // Cuts what is left at once (the jobs see their context ended) and waits for the threads.
  ~BoundedExecutor();
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  // Queues `job`; false when the queue is full or the executor stops (the job is dropped).
  [[nodiscard]] bool TrySubmit(Job job);
  // Refuses new jobs and lets the queued ones run until `ctx` ends; what is still queued or
  // running then sees its context ended. Fails when a job still runs at the end of the wait.
  [[nodiscard]] Status Stop(const Context& ctx);
  // Jobs queued and not yet started.
  [[nodiscard]] std::size_t Queued() const;

 private:
  void Work();

  const std::size_t capacity_;
  Context cut_ = Context::WithCancel(Context::Background());
  mutable Mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<Job> queue_ GUARDED_BY(mutex_);
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace customer::core
