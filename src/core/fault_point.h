#pragma once

#include <string_view>

namespace customer::core {

// Crash points for the fault tests, which prove that a money act left half-done by a dead
// process is finished by the next one. A point is armed only when the environment holds both
// CUSTOMER_FAULT_POINT=<name> and CUSTOMER_FAULT_POINTS=enabled; an armed process logs so at
// start (ArmedFaultPoint). Reaching the armed point ends the process at once, as SIGKILL
// would: no destructor, no flush, no shutdown.
void FaultPoint(std::string_view name);

// The armed point's name, or empty.
[[nodiscard]] std::string_view ArmedFaultPoint();

}  // namespace customer::core
