#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/trace.h"

namespace customer::core {

// Cancellation plus an optional deadline, carried by every request down to the stores and
// peers. Copies share state; a child ends when its parent ends.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();
  // A child that ends when `cancel` is called on the returned handle or the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline.
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  // The same context (it ends when `parent` ends, and cancelling it cancels `parent`) carrying
  // the trace of the request it serves; children inherit it.
  static Context WithTrace(const Context& parent, TraceContext trace);

  // Ends this context (and its children) with "context canceled".
  void Cancel() const;

  [[nodiscard]] bool Done() const;
  // "context canceled", "context deadline exceeded", or nothing while the context lives.
  [[nodiscard]] std::optional<std::string> Err() const;
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (never negative), or nothing without a deadline.
  [[nodiscard]] std::optional<std::chrono::milliseconds> Remaining() const;
  // Blocks until the context ends or `timeout` passes; true when the context ended.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context ends.
  void Wait() const;

  // The trace of the request or act this context serves, or null.
  [[nodiscard]] const TraceContext* Trace() const { return trace_.get(); }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state, std::shared_ptr<const TraceContext> trace = {})
      : state_(std::move(state)), trace_(std::move(trace)) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<const TraceContext> trace_;
};

// The trace outgoing calls carry on: the context's, else that of the thread's log lines (work
// that runs on a context of its own but still on behalf of a request), else none.
[[nodiscard]] inline const TraceContext* TraceOf(const Context& ctx) {
  const TraceContext* trace = ctx.Trace();
  return trace != nullptr ? trace : CurrentTrace();
}

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace customer::core
