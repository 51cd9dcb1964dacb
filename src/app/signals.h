#pragma once

#include <atomic>
#include <thread>

#include "core/context.h"
#include "core/error.h"

namespace customer::app {

// Ends a context on the first SIGINT or SIGTERM and absorbs every later one while it lives,
// so a second Ctrl-C cannot cut a shutdown short. BlockTerminationSignals must run before any
// other thread starts, so that no thread but this capture receives them.
class SignalCapture {
 public:
  // Fails only when the mask cannot be changed; the process must not go on then, since a
  // signal could end it without the graceful shutdown.
  [[nodiscard]] static core::Status BlockTerminationSignals();

  explicit SignalCapture(core::Context ctx);
  ~SignalCapture();
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

 private:
  core::Context ctx_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace customer::app
