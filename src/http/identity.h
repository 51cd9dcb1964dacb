#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace customer::http {

// Who sent a secured request, as the Bearer token check established it. It travels with the
// request to the controllers ("userID", "access-token", "Bearer.Scopes" and the manager flag).
struct Identity {
  std::string user_id;
  std::string access_token;
  std::vector<std::string> scopes;
  bool is_manager = false;
};

// What the request validator hands to the authentication function for one security scheme.
struct AuthenticationInput {
  std::string scheme_name;          // "Bearer"
  std::string_view authorization;   // the raw Authorization header, may be empty
  std::vector<std::string> scopes;  // scopes the operation asks for
};

// The authentication hook of the request validator; a failure's text is what the framework
// reports after "security requirements failed: ".
using AuthenticationFunc =
    std::function<core::Result<Identity>(const core::Context&, const AuthenticationInput&)>;

}  // namespace customer::http
