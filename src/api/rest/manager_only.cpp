/*
 * Turns the manager check into a value the handler can return at once: an empty result lets the
 * operation go on, a filled one is the finished refusal.
 */
#include "api/rest/manager_only.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

namespace customer::api::rest {

std::optional<http::Response> RequireManager(core::Logger& logger, const http::Request& request,
                                             std::string_view operation, std::string_view component,
                                             std::source_location loc) {
  if (request.IsManager()) return std::nullopt;
  const auto caller = request.UserID();
  // The default loc is evaluated at the call site, so the entry points at the calling handler.
  logger.Error(fmt::format("caller is not a manager on <{}> of <{}>", operation, component),
               {core::Field{"userID", boost::json::value(caller.value_or(""))}}, loc);
  return http::Response::Error(
      core::Error::New(fmt::format("manager role required on <{}> of <{}>: {}", operation,
                                   component, core::ErrNoAccess.Text()),
                       core::ErrNoAccess));
}

}  // namespace customer::api::rest
