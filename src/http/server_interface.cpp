/*
 * Converts a JSON value to a CalculateLTVJSONBody for boost::json::value_to; as_object throws if
 * the value is not an object.
 */
#include "http/server_interface.h"

#include <boost/json/value.hpp>

namespace customer::http {

CalculateLTVJSONBody tag_invoke(boost::json::value_to_tag<CalculateLTVJSONBody>,
                                const boost::json::value& value) {
  const auto& object = value.as_object();
  CalculateLTVJSONBody body;
  // A missing key keeps 0; to_number throws for a non-number or an inexact value such as 1.5.
  if (const auto* from = object.if_contains("from")) body.from = from->to_number<std::int64_t>();
  if (const auto* to = object.if_contains("to")) body.to = to->to_number<std::int64_t>();
  return body;
}

}  // namespace customer::http
