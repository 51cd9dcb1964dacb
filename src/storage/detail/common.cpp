/*
 * Shared checks for stores: a missing logger or collection refuses the build, and a failed
 * single-record operation is sorted into an error kind.
 */
#include "storage/detail/common.h"

#include <fmt/format.h>

#include <stdexcept>

#include "core/refuse.h"
#include "storage/errors.h"
#include "storage/mongo.h"

namespace customer::storage::detail {

void RequireDeps(const core::LoggerPtr& logger, const Collection& collection,
                 const char* constructor) {
  if (!logger) core::RefuseToBuild(fmt::format("logger is nil on <{}>", constructor));
  if (!collection) core::RefuseToBuild(fmt::format("mongodb is nil on <{}>", constructor));
}

const core::ErrorType& KindOfSingle(const core::Error& cause) {
  // Timeouts, duplicate keys and write conflicts also end up as internal errors here.
  return cause.Is(ErrNoDocuments) ? core::ErrNotFound : core::ErrInternalError;
}

}  // namespace customer::storage::detail
