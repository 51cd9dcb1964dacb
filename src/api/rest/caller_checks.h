#pragma once

#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "http/request.h"
#include "http/response.h"

namespace customer::api::rest {

// The answer to a request that carries no caller id. The cart's routes answer it without the
// trailing colon and space.
inline constexpr std::string_view kNoCallerID = "failed to convert jwt payload to string: ";
inline constexpr std::string_view kNoCallerIDOfTheCart = "failed to convert jwt payload to string";

// The caller's user id from the token, or the 400 answer (ErrInvalidArgs, `answer`) when the
// request carries none. Logs "failed to convert jwt payload to string on <operation> of
// <component>" without fields.
[[nodiscard]] std::expected<std::string, http::Response> CallerID(
    core::Logger& logger, const http::Request& request, std::string_view operation,
    std::string_view component, std::string_view answer = kNoCallerID,
    std::source_location loc = std::source_location::current());

// The 403 answer for a caller whose token does not carry a manager role, or nothing for a
// manager. Logs "caller is not a manager on <operation> of <component>" with the caller's id.
[[nodiscard]] std::optional<http::Response> RequireManager(
    core::Logger& logger, const http::Request& request, std::string_view operation,
    std::string_view component, std::source_location loc = std::source_location::current());

}  // namespace customer::api::rest
