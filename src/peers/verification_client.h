#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "models/verification.h"

namespace customer::peers {

struct VerificationClientSettings {
  std::string Verification;   // the base URL; the user id is appended as a path segment
  core::PeerMetrics Metrics;  // records nothing unless wiring resolves it
};

// The verification service's lookup as its consumers see it and tests mock it.
class VerificationClient {
 public:
  virtual ~VerificationClient() = default;
  // The verification, or: ErrInternalError when the base URL does not parse, when no answer
  // arrives or its body does not decode; the peer-status kind of the answer for an error
  // answer (404, no verification for the user, gives ErrNotFound).
  [[nodiscard]] virtual core::Result<models::Verification> GetVerification(
      const core::Context& ctx, const std::string& user_id) const = 0;
};

// Reads a user's verification from the verification service: GET <base URL>/<user id>,
// answered with a Verification or, on failure, an error body of the auth service's form.
class HTTPVerificationClient final : public VerificationClient {
 public:
  // Refuses to build (std::invalid_argument) without a logger.
  HTTPVerificationClient(core::LoggerPtr logger, VerificationClientSettings settings);

  [[nodiscard]] core::Result<models::Verification> GetVerification(
      const core::Context& ctx, const std::string& user_id) const override;

 private:
  core::LoggerPtr logger_;
  VerificationClientSettings settings_;
};

[[nodiscard]] std::shared_ptr<VerificationClient> NewVerificationClient(
    core::LoggerPtr logger, VerificationClientSettings settings);

}  // namespace customer::peers
