/*
 * Turns SIGINT and SIGTERM into the cancellation of a context: the signals stay blocked, and one
 * thread collects them with sigtimedwait in rounds of 100 ms, reading stop_ between rounds, so the
 * destructor's join takes about one round at most.
 */
#include "app/signals.h"

#include <fmt/format.h>

#include <csignal>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace customer::app {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

core::Status SignalCapture::BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  // Unblocked, a signal would reach an arbitrary thread and end the process at once instead
  // of starting the graceful shutdown.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return core::Fail(
        fmt::format("cannot block termination signals: {}", std::generic_category().message(rc)),
        core::ErrInternalError);
  }
  return {};
}

SignalCapture::SignalCapture(core::Context ctx) : ctx_(std::move(ctx)) {
  // A new thread inherits its creator's mask, so blocking before thread_ starts covers the waiting
  // thread too, and sigtimedwait needs its signals blocked.
  if (auto blocked = BlockTerminationSignals(); !blocked) {
    throw std::runtime_error(blocked.error().Text());
  }
  thread_ = std::thread([this] {
    const sigset_t set = TerminationSignals();
    const timespec tick{0, 100'000'000};
    while (!stop_) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) ctx_.Cancel();
    }
  });
}

SignalCapture::~SignalCapture() {
  stop_ = true;
  thread_.join();
}

}  // namespace customer::app
