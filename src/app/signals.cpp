#include "app/signals.h"

#include <csignal>
#include <ctime>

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

void SignalCapture::BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalCapture::SignalCapture(core::Context ctx) : ctx_(std::move(ctx)) {
  BlockTerminationSignals();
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
