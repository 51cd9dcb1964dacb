#include "core/task_group.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace customer::core {
namespace {

void RunGuarded(const TaskGroup::Task& task, std::chrono::milliseconds timeout, Metrics* metrics,
                const std::optional<TraceContext>& trace) noexcept {
  // The task logs under the trace of the request that started it, on whatever thread it runs.
  std::optional<TraceScope> scope;
  if (trace) scope.emplace(*trace);
  bool failed = true;
  try {
    failed = !task(Context::WithTimeout(Context::Background(), timeout)).has_value();
  } catch (...) {
    // A throwing task is a programming fault; it must not take the process down from a
    // background thread, and the count below must still drop.
  }
  if (metrics) metrics->BackgroundEnded(failed);
}

}  // namespace

TaskGroup::TaskGroup(TaskGroupSettings settings, std::shared_ptr<Metrics> metrics)
    : settings_(settings) {
  if (settings_.MaxRunning == 0) settings_.MaxRunning = 1;
  state_->metrics = std::move(metrics);
}

void TaskGroup::Go(Task task) {
  auto shared = std::make_shared<Task>(std::move(task));
  std::optional<TraceContext> trace;
  if (const TraceContext* current = CurrentTrace()) trace = *current;
  {
    MutexLock lock(state_->mutex);
    const bool spawn = state_->running < settings_.MaxRunning;
    ++state_->running;
    if (state_->metrics) state_->metrics->BackgroundStarted();
    if (spawn) {
      try {
        std::thread([state = state_, shared, timeout = settings_.TaskTimeout, trace] {
          RunGuarded(*shared, timeout, state->metrics.get(), trace);
          MutexLock inner(state->mutex);
          if (--state->running == 0) state->idle.notify_all();
        }).detach();
        return;
      } catch (const std::system_error&) {
        // No thread to be had: run it here rather than drop it.
      }
    }
  }
  RunGuarded(*shared, settings_.TaskTimeout, state_->metrics.get(), std::nullopt);
  MutexLock lock(state_->mutex);
  if (--state_->running == 0) state_->idle.notify_all();
}

Status TaskGroup::Wait(const Context& ctx) {
  MutexLock lock(state_->mutex);
  // The context has no waitable handle of our own; poll it at a short interval.
  while (state_->running != 0) {
    if (ctx.Done()) {
      return Fail(Error::Plain(fmt::format("{} background task(s) still running: {}",
                                           state_->running, ctx.Err().value_or(kContextCanceled))));
    }
    lock.WaitFor(state_->idle, std::chrono::milliseconds(5));
  }
  return {};
}

std::size_t TaskGroup::Running() const {
  MutexLock lock(state_->mutex);
  return state_->running;
}

}  // namespace customer::core
