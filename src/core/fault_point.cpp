/*
 * Reads the armed name from the environment once, on first use; changing the variables later has
 * no effect in that process.
 */
#include "core/fault_point.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace customer::core {
namespace {

std::string ReadArmed() {
  const char* enabled = std::getenv("CUSTOMER_FAULT_POINTS");
  const char* name = std::getenv("CUSTOMER_FAULT_POINT");
  if (enabled == nullptr || std::string_view(enabled) != "enabled" || name == nullptr) return {};
  return name;
}

const std::string& Armed() {
  static const std::string armed = ReadArmed();
  return armed;
}

}  // namespace

void FaultPoint(std::string_view name) {
  // 137 is 128 + 9, the status a shell reports for SIGKILL.
  if (!Armed().empty() && Armed() == name) ::_exit(137);
}

std::string_view ArmedFaultPoint() { return Armed(); }

}  // namespace customer::core
