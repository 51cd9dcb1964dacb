/*
 * Worker threads take jobs from one queue under mutex_ and run them outside it, so a slow job
 * holds up neither submitters nor the other threads.
 */
#include "grpc/worker_pool.h"

#include <utility>

namespace customer::grpc {

WorkerPool::WorkerPool(std::size_t workers, std::size_t max_queued) : max_queued_(max_queued) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() {
  {
    core::MutexLock lock(mutex_);
    stopping_ = true;
  }
  // Every waiter must wake to see stopping_; a single notification could leave other threads
  // asleep and join() blocked.
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool WorkerPool::TrySubmit(std::function<void()> job) {
  {
    core::MutexLock lock(mutex_);
    // Counts waiting jobs only; running ones have left the queue.
    if (stopping_ || jobs_.size() >= max_queued_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void WorkerPool::Work() {
  while (true) {
    std::function<void()> job;
    {
      core::MutexLock lock(mutex_);
      lock.Wait(ready_, [this]() REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
      // Queued jobs still run on the way out: each of them owes its caller an answer.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace customer::grpc
