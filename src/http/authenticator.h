#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/identity.h"
#include "http/jwt.h"

namespace customer::http {

// The token of an Authorization header "Bearer <token>": everything after the seven
// characters "Bearer " (the scheme's name in any case), untrimmed. Anything else is refused
// with the header value in the message.
[[nodiscard]] core::Result<std::string> ParseJWSFromRequest(std::string_view authorization);

// The authentication function of the request validator for the "Bearer" scheme. A missing
// token utility does not stop construction; each call then fails with an invalid-arguments
// error.
[[nodiscard]] AuthenticationFunc NewAuthenticator(std::shared_ptr<const JWT> jwt);

}  // namespace customer::http
