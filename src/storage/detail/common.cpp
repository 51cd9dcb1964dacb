#include "storage/detail/common.h"

#include <fmt/format.h>

#include <stdexcept>

#include "storage/errors.h"

namespace customer::storage::detail {

void Refuse(const std::string& message) {
  core::PlainLog(message);
  throw std::invalid_argument(message);
}

void RequireDeps(const core::LoggerPtr& logger, const Collection& collection,
                 const char* constructor) {
  if (!logger) Refuse(fmt::format("logger is nil on <{}>", constructor));
  if (!collection) Refuse(fmt::format("mongodb is nil on <{}>", constructor));
}

const core::ErrorType& KindOfSingle(const core::Error& cause) {
  return cause.Is(ErrNoDocuments) ? core::ErrNotFound : core::ErrInternalError;
}

}  // namespace customer::storage::detail
