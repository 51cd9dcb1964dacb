#include "http/authenticator.h"

#include <fmt/format.h>

namespace customer::http {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace

core::Result<std::string> ParseJWSFromRequest(std::string_view authorization) {
  if (authorization.empty() || !authorization.starts_with(kBearerPrefix)) {
    return core::Fail(fmt::format("failed to parse jws from request header: {}", authorization),
                      core::ErrNoAccess);
  }
  return std::string(authorization.substr(kBearerPrefix.size()));
}

AuthenticationFunc NewAuthenticator(std::shared_ptr<const JWT> jwt) {
  return [jwt = std::move(jwt)](const core::Context& /*context*/,
                                const AuthenticationInput& input) -> core::Result<Identity> {
    if (!jwt) {
      return core::Fail(fmt::format("jwt util is nil: {}", core::ErrInvalidArgs.Text()),
                        core::ErrInvalidArgs);
    }
    if (input.scheme_name != "Bearer") {
      return core::Fail(fmt::format("security scheme {} != 'Bearer'", input.scheme_name),
                        core::ErrNoAccess);
    }
    auto token = ParseJWSFromRequest(input.authorization);
    if (!token) return core::Fail(token.error());
    auto claims = jwt->ValidateClaims(*token);
    if (!claims) return core::Fail(claims.error());
    return Identity{std::move(claims->user_id), std::move(*token), input.scopes,
                    claims->is_manager};
  };
}

}  // namespace customer::http
