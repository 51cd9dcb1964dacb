/*
 * Implements contexts as a tree of shared State nodes. A child holds its parent strongly and the
 * parent holds the child weakly, so a parent does not keep dropped children alive. Cancellation is
 * pushed down the tree by CancelTree, whereas a deadline is copied down at creation and compared
 * with the clock when asked. Err combines both, and Done and WaitFor rest on it.
 */
#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/mutex.h"

namespace customer::core {

struct Context::State {
  std::shared_ptr<State> parent;
  // Settled in MakeChild before the node is shared and not changed after, so it is read without
  // the mutex.
  std::optional<Clock::time_point> deadline;  // the nearest of its own and its ancestors'
  Mutex mutex;
  std::condition_variable cv;
  bool cancelled GUARDED_BY(mutex) = false;
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mutex);

  // The list is swapped out and the lock released before descending, so a parent's lock is not
  // held while a child's is taken. The flag makes a second call return at once.
  void CancelTree() EXCLUDES(mutex) {
    std::vector<std::weak_ptr<State>> kids;
    {
      MutexLock lock(mutex);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->CancelTree();
    }
  }

  bool Cancelled() EXCLUDES(mutex) {
    MutexLock lock(mutex);
    return cancelled;
  }
};

namespace {

std::shared_ptr<Context::State> MakeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = deadline;
  if (parent) {
    if (parent->deadline && (!child->deadline || *parent->deadline < *child->deadline)) {
      child->deadline = parent->deadline;
    }
    // The flag is read and the child registered under one lock: a concurrent Cancel either finds
    // the child in the list or has already set the flag, which is then copied to the child.
    bool cancelled = false;
    {
      MutexLock lock(parent->mutex);
      cancelled = parent->cancelled;
      // Forget children that are gone so long-lived parents do not grow without bound.
      if (!cancelled) {
        std::erase_if(parent->children, [](const auto& weak) { return weak.expired(); });
        parent->children.push_back(child);
      }
    }
    if (cancelled) {
      MutexLock lock(child->mutex);
      child->cancelled = true;
    }
  }
  return child;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  return Context(MakeChild(parent.state_, std::nullopt), parent.trace_);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context(MakeChild(parent.state_, deadline), parent.trace_);
}

Context Context::WithTrace(const Context& parent, TraceContext trace) {
  return Context(parent.state_, std::make_shared<const TraceContext>(std::move(trace)));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const { state_->CancelTree(); }

bool Context::Done() const { return Err().has_value(); }

std::optional<std::string> Context::Err() const {
  // Cancellation is tested first, so it is the reason given even when the deadline has passed too.
  if (state_->Cancelled()) return std::string(kContextCanceled);
  if (state_->deadline && Clock::now() >= *state_->deadline) return std::string(kDeadlineExceeded);
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<std::chrono::milliseconds> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  // The cast truncates, so 0.9 ms left reads as 0 although Done is still false.
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*state_->deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  {
    MutexLock lock(state_->mutex);
    while (!state_->cancelled && Clock::now() < until) {
      lock.WaitFor(state_->cv, until - Clock::now());
    }
  }
  return Done();
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

}  // namespace customer::core
