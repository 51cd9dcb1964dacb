#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/run.h"
#include "app/signals.h"
#include "config/config.h"
#include "core/logger.h"

int main() {
  using namespace customer;
  // Termination signals are taken by one capture thread only; block them before any thread
  // (logger, drivers) exists so none of those can receive them.
  if (auto blocked = app::SignalCapture::BlockTerminationSignals(); !blocked) {
    core::PlainLog(blocked.error().Text());
    return 1;
  }

  core::LoggerPtr logger;
  try {
    logger = core::Logger::NewProduction();
  } catch (const std::exception& e) {
    core::PlainLog(std::string("failed to create logger: ") + e.what());
    return 1;
  }

  auto config = config::Configuration(config::kEnvFile);
  if (!config) {
    logger->Fatal("failed to init config: %v", {core::ErrorField(config.error())});
    return 1;
  }
  std::cout << config::StartupPrint(*config) << std::flush;

  if (auto ran = app::Run(*config, logger); !ran) {
    logger->Fatal("failed to run app: %v", {core::ErrorField(ran.error())});
    // Leave without running destructors: after a shutdown that ran out of time, server and
    // shutdown threads may still be using the drivers that static teardown would destroy.
    std::cout.flush();
    std::_Exit(1);
  }
  return 0;
}
