#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace customer::testing {

// Asks `done` until it holds or `timeout` has passed; true when it held. The pause between
// two asks only spaces the polls out: what the caller waits for is the condition, and the
// deadline only stops a test that would otherwise hang.
template <class Predicate>
bool WaitFor(Predicate&& done, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// A peer stand-in's way to hang: a handler blocks in Wait until the test has seen what it
// waits for and opens the gate (or until the safety bound, so a failing test still ends).
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  // True when the gate was opened, false at the bound.
  bool Wait(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Opens a gate when it leaves scope: declared after the server whose handler waits on the
// gate, it lets that handler end before the server is taken down, even when an assertion
// returned early.
class OpenAtExit {
 public:
  explicit OpenAtExit(Gate& gate) : gate_(gate) {}
  ~OpenAtExit() { gate_.Open(); }
  OpenAtExit(const OpenAtExit&) = delete;
  OpenAtExit& operator=(const OpenAtExit&) = delete;

 private:
  Gate& gate_;
};

}  // namespace customer::testing
