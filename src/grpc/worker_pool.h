#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace customer::grpc {

// A fixed set of threads that run jobs in the order they were queued. Handlers block on the
// database and on peers, so they run here and never on the threads that move calls; the queue
// holds at most `max_queued` jobs, so a flood of calls costs bounded memory.
class WorkerPool {
 public:
  WorkerPool(std::size_t workers, std::size_t max_queued);
  // Runs every job still queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false (and `job` dropped unrun) when the queue is full.
  [[nodiscard]] bool TrySubmit(std::function<void()> job);
  [[nodiscard]] std::size_t Workers() const { return threads_.size(); }
  [[nodiscard]] std::size_t MaxQueued() const { return max_queued_; }

 private:
  void Work();

  const std::size_t max_queued_;
  core::Mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace customer::grpc
