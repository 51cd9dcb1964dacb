/*
 * Turns a bearer token into an Identity: the scheme is checked, the token is cut out of the
 * header, JWT validates its claims, and the user id, token, scopes and manager flag are put
 * together. The first step that fails ends the call with its error.
 */
#include "http/authenticator.h"

#include <fmt/format.h>

namespace customer::http {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// An authentication scheme's name is case-insensitive, so "bearer" and "BEARER" name the
// same scheme as "Bearer".
bool StartsWithBearer(std::string_view authorization) {
  constexpr std::string_view kLower = "bearer ";
  if (authorization.size() < kLower.size()) return false;
  for (std::size_t i = 0; i < kLower.size(); ++i) {
    const char c = authorization[i];
    // Only A to Z are shifted, so 'B' (66) becomes 'b' (98), while the space must match as it is.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != kLower[i]) return false;
  }
  return true;
}

}  // namespace

core::Result<std::string> ParseJWSFromRequest(std::string_view authorization) {
  if (authorization.empty() || !StartsWithBearer(authorization)) {
    return core::Fail(fmt::format("failed to parse jws from request header: {}", authorization),
                      core::ErrNoAccess);
  }
  // "BEARER abc" gives "abc"; a header that ends after the space gives an empty token, not an
  // error.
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
    // The token is moved only now, after ValidateClaims has read it.
    return Identity{std::move(claims->user_id), std::move(*token), input.scopes,
                    claims->is_manager};
  };
}

}  // namespace customer::http
