#include "core/refuse.h"

#include <stdexcept>

#include "core/logger.h"

namespace customer::core {

// Logs first, because nothing after the throw would run.
void RefuseToBuild(const std::string& message) {
  PlainLog(message);
  throw std::invalid_argument(message);
}

}  // namespace customer::core
