#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "models/verification.h"

namespace customer::peers {

// Reads a user's verification from the verification service: GET <base URL>/<user id>,
// answered with a Verification or, on failure, an error body of the auth service's form.
struct VerificationClientSettings {
  std::string Verification;  // the base URL; the user id is appended as a path segment
};

class VerificationClient {
 public:
  // Refuses to build (std::invalid_argument) without a logger.
  VerificationClient(core::LoggerPtr logger, VerificationClientSettings settings);

  // The verification, or: ErrInternalError when the base URL does not parse, when no answer
  // arrives or its body does not decode; the peer-status kind of the answer for an error
  // answer (404, no verification for the user, gives ErrNotFound).
  [[nodiscard]] core::Result<models::Verification> GetVerification(
      const core::Context& ctx, const std::string& user_id) const;

 private:
  core::LoggerPtr logger_;
  VerificationClientSettings settings_;
};

[[nodiscard]] std::shared_ptr<VerificationClient> NewVerificationClient(
    core::LoggerPtr logger, VerificationClientSettings settings);

}  // namespace customer::peers
