#include "core/bounded_executor.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace customer::core {

BoundedExecutor::BoundedExecutor(std::size_t threads, std::size_t queue) : capacity_(queue) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

BoundedExecutor::~BoundedExecutor() {
  cut_.Cancel();
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool BoundedExecutor::TrySubmit(Job job) {
  {
    MutexLock lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(job));
  }
  work_cv_.notify_one();
  return true;
}

std::size_t BoundedExecutor::Queued() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

void BoundedExecutor::Work() {
  MutexLock lock(mutex_);
  for (;;) {
    lock.Wait(work_cv_, [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and nothing left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.Unlock();
    job(cut_);
    job = nullptr;  // what the job holds is released before the executor counts it done
    lock.Lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

Status BoundedExecutor::Stop(const Context& ctx) {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  const auto idle = [this]() REQUIRES(mutex_) { return queue_.empty() && running_ == 0; };
  {
    MutexLock lock(mutex_);
    while (!idle() && !ctx.Done()) lock.WaitFor(idle_cv_, std::chrono::milliseconds(20));
  }
  // What is left runs at once with its context ended, its cue to leave the work to whoever
  // else does it; a cut job gets a short moment to return, one stuck in a call is reported.
  cut_.Cancel();
  {
    const auto until = Context::Clock::now() + std::chrono::milliseconds(200);
    MutexLock lock(mutex_);
    while (!idle() && Context::Clock::now() < until) {
      lock.WaitFor(idle_cv_, std::chrono::milliseconds(10));
    }
    if (!idle()) return Fail("finisher still running at the end of the wait", ErrInternalError);
  }
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  return {};
}

}  // namespace customer::core
