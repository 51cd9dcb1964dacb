#pragma once

#include <string>

#include "core/error.h"
#include "core/logger.h"

namespace customer::storage {
class Collection;
}  // namespace customer::storage

namespace customer::storage::detail {

// Checks a store's dependencies in the order the messages are documented: the logger first.
void RequireDeps(const core::LoggerPtr& logger, const Collection& collection,
                 const char* constructor);

// The kind a failure of a single-record operation takes: not found when nothing matched.
const core::ErrorType& KindOfSingle(const core::Error& cause);

}  // namespace customer::storage::detail
