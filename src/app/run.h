#pragma once

#include "config/config.h"
#include "core/error.h"
#include "core/logger.h"

namespace customer::app {

// Builds every component, serves until SIGINT or SIGTERM, then shuts down within 5 seconds.
[[nodiscard]] core::Status Run(const config::Config& config, const core::LoggerPtr& logger);

}  // namespace customer::app
