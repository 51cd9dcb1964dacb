#include "app/closer.h"

#include <fmt/format.h>

#include <condition_variable>
#include <thread>

#include "core/logger.h"

namespace customer::app {

void Closer::Add(Callback callback) {
  core::MutexLock lock(mutex_);
  // Steps added after a Close began belong to a new list; the running worker keeps its own.
  auto next = std::make_shared<std::vector<Callback>>(*callbacks_);
  next->push_back(std::move(callback));
  callbacks_ = std::move(next);
}

core::Status Closer::Close(const core::Context& ctx) {
  core::MutexLock lock(mutex_);
  struct Completion {
    core::Mutex mutex;
    std::condition_variable cv;
    bool done GUARDED_BY(mutex) = false;
  };
  auto completion = std::make_shared<Completion>();
  std::thread([callbacks = callbacks_, ctx = core::Context(ctx), completion]() mutable {
    for (std::size_t i = 0; i < callbacks->size(); ++i) {
      core::Status status;
      try {
        status = (*callbacks)[i](ctx);
      } catch (const std::exception& e) {
        status = core::Fail(e.what(), core::ErrInternalError);
      }
      if (!status) core::PlainLog(fmt::format("[! ({})] {}", i, status.error().Text()));
    }
    // What the steps captured is released here, while Close still waits, and never by a
    // detached thread racing the end of the process.
    callbacks.reset();
    ctx = core::Context::Background();
    {
      core::MutexLock done_lock(completion->mutex);
      completion->done = true;
    }
    completion->cv.notify_all();
  }).detach();

  while (true) {
    {
      core::MutexLock done_lock(completion->mutex);
      done_lock.WaitFor(completion->cv, std::chrono::milliseconds(20));
      if (completion->done) return {};
    }
    if (auto err = ctx.Err()) {
      return core::Fail(fmt::format("shutdown cancelled: {}", *err), core::ErrInternalError);
    }
  }
}

Closer::Callback Closer::Wrap(EasyCallback callback) {
  return [callback = std::move(callback)](const core::Context&) -> core::Status {
    callback();
    return {};
  };
}

}  // namespace customer::app
