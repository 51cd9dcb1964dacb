#pragma once

#include <string>

namespace customer::core {

// Ends the construction of a component that misses a dependency: the message (naming the
// dependency and the constructor) goes to the plain logger, then std::invalid_argument
// carries it to start-up, which stops the process.
[[noreturn]] void RefuseToBuild(const std::string& message);

}  // namespace customer::core
