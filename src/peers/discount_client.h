#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "discount/service.pb.h"

namespace customer::peers {

// The discount service's gRPC address, used unchanged: host and port or any gRPC target.
struct DiscountClientSettings {
  std::string HostGRPC;
  core::PeerMetrics Metrics;  // records nothing unless wiring resolves it
};

// The discount service, which computes the final price of a purchase.
class DiscountClient {
 public:
  virtual ~DiscountClient() = default;

  // The service's answer, or ErrInternalError whatever went wrong (its text carries the
  // peer's status). A final price that does not fit a signed 64-bit amount is refused too.
  [[nodiscard]] virtual core::Result<discount::ApplyDiscountResponse> Apply(
      const core::Context& ctx, const discount::ApplyDiscountRequest& request) const = 0;
};

// Opens a fresh plaintext connection per call and closes it after the call.
class GRPCDiscountClient final : public DiscountClient {
 public:
  // Refuses to build (std::invalid_argument) without a logger or with a blank host.
  GRPCDiscountClient(core::LoggerPtr logger, DiscountClientSettings settings);

  [[nodiscard]] core::Result<discount::ApplyDiscountResponse> Apply(
      const core::Context& ctx, const discount::ApplyDiscountRequest& request) const override;

 private:
  core::LoggerPtr logger_;
  DiscountClientSettings settings_;
};

[[nodiscard]] std::shared_ptr<DiscountClient> NewDiscountClient(core::LoggerPtr logger,
                                                                DiscountClientSettings settings);

}  // namespace customer::peers
