#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "models/user.h"

namespace customer::peers {

struct AuthClientSettings {
  std::string User;           // the user endpoint; the user id is appended as a path segment
  core::PeerMetrics Metrics;  // records nothing unless wiring resolves it
};

// The auth service's user lookup as its consumers see it and tests mock it.
class AuthClient {
 public:
  virtual ~AuthClient() = default;
  // The user, or: ErrInternalError when the base URL does not parse, when no answer arrives
  // or its body does not decode; the peer-status kind of the answer for an error answer.
  [[nodiscard]] virtual core::Result<models::User> GetUser(const core::Context& ctx,
                                                           const std::string& user_id) const = 0;
};

// Reads user records from the auth service: GET <user URL>/<user id>, no credentials.
class HTTPAuthClient final : public AuthClient {
 public:
  // Refuses to build (std::invalid_argument) without a logger.
  HTTPAuthClient(core::LoggerPtr logger, AuthClientSettings settings);

  [[nodiscard]] core::Result<models::User> GetUser(const core::Context& ctx,
                                                   const std::string& user_id) const override;

 private:
  core::LoggerPtr logger_;
  AuthClientSettings settings_;
};

[[nodiscard]] std::shared_ptr<AuthClient> NewAuthClient(core::LoggerPtr logger,
                                                        AuthClientSettings settings);

}  // namespace customer::peers
