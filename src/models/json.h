#pragma once

#include <boost/json.hpp>
#include <exception>
#include <string>

#include "core/error.h"

namespace customer::models {

// Converts JSON into a record through its value_to conversion, turning a refusal (wrong
// type under a known key, not an object) into a plain error with the reason.
template <typename T>
[[nodiscard]] core::Result<T> FromJSON(const boost::json::value& v) {
  try {
    return boost::json::value_to<T>(v);
  } catch (const std::exception& e) {
    return core::Fail(core::Error::Plain(e.what()));
  }
}

// The compact JSON text of a record.
template <typename T>
[[nodiscard]] std::string ToJSONText(const T& record) {
  return boost::json::serialize(boost::json::value_from(record));
}

}  // namespace customer::models
