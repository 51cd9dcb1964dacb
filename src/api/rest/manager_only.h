#pragma once

#include <optional>
#include <source_location>
#include <string_view>

#include "core/logger.h"
#include "http/request.h"
#include "http/response.h"

namespace customer::api::rest {

// The 403 answer for a caller whose token does not carry a manager role, or nothing for a
// manager. Logs "caller is not a manager on <operation> of <component>" with the caller's id.
[[nodiscard]] std::optional<http::Response> RequireManager(
    core::Logger& logger, const http::Request& request, std::string_view operation,
    std::string_view component, std::source_location loc = std::source_location::current());

}  // namespace customer::api::rest
