/*
 * Lets a route ask who its caller is and whether he is a manager, and hands back a ready error
 * answer to return when the reply is no. The two results read in opposite ways: CallerID holds a
 * value on success, RequireManager holds one only on refusal. Nothing is kept between calls.
 */
#include "api/rest/caller_checks.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

namespace customer::api::rest {

std::expected<std::string, http::Response> CallerID(
    core::Logger& logger, const http::Request& request, std::string_view operation,
    std::string_view component, std::string_view answer, std::source_location loc) {
  if (auto user_id = request.UserID()) return std::string(*user_id);
  logger.Error(
      fmt::format("failed to convert jwt payload to string on <{}> of <{}>", operation, component),
      {}, loc);
  return std::unexpected(
      http::Response::Error(core::Error::New(std::string(answer), core::ErrInvalidArgs)));
}

std::optional<http::Response> RequireManager(core::Logger& logger, const http::Request& request,
                                             std::string_view operation, std::string_view component,
                                             std::source_location loc) {
  if (request.IsManager()) return std::nullopt;
  // Read for the log alone: a token without an id is logged with an empty userID and gets the same
  // refusal.
  const auto caller = request.UserID();
  logger.Error(fmt::format("caller is not a manager on <{}> of <{}>", operation, component),
               {core::Field{"userID", boost::json::value(caller.value_or(""))}}, loc);
  return http::Response::Error(
      core::Error::New(fmt::format("manager role required on <{}> of <{}>: {}", operation,
                                   component, core::ErrNoAccess.Text()),
                       core::ErrNoAccess));
}

}  // namespace customer::api::rest
