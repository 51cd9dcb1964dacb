#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/error.h"
#include "core/metrics.h"
#include "core/mutex.h"

namespace customer::core {

struct TaskGroupSettings {
  // Tasks running at once; a task offered beyond it runs on the caller's thread, so a burst
  // slows its callers down instead of losing work or growing threads without end.
  std::size_t MaxRunning = 64;
  // The time each task is given; its context ends then.
  std::chrono::milliseconds TaskTimeout{10'000};
};

// Work that must outlive the request that started it (the history record of a purchase or a
// top-up) but not the process: every task is counted, and shutdown waits for the count to
// reach zero before the database is let go.
class TaskGroup {
 public:
  // A task answers whether it stored what it was for; a failure (or a throw) is counted.
  using Task = std::function<Status(const Context&)>;

  // Tasks pending and failed are counted in `metrics` when given.
  explicit TaskGroup(TaskGroupSettings settings = {}, std::shared_ptr<Metrics> metrics = nullptr);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a thread of its own with a fresh context (the request's context may end
  // the moment the answer is written) and returns at once; at the running limit it runs on
  // the calling thread before returning. Tasks offered after Wait began still run and are
  // still waited for.
  void Go(Task task);
  // Blocks until no task runs or `ctx` ends; in the latter case the error says how many
  // tasks were still running.
  [[nodiscard]] Status Wait(const Context& ctx);
  [[nodiscard]] std::size_t Running() const;

 private:
  struct State {
    Mutex mutex;
    std::condition_variable idle;
    std::size_t running GUARDED_BY(mutex) = 0;
    std::shared_ptr<Metrics> metrics;
  };

  TaskGroupSettings settings_;
  // Shared with every task thread, so a thread ending after the group is gone touches no
  // freed memory.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace customer::core
