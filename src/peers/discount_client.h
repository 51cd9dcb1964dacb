#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "discount/service.pb.h"

namespace customer::peers {

namespace detail {
class PeerChannel;
}  // namespace detail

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

// Keeps one plaintext connection to the service for all of its calls, replaced when a call
// finds it broken; each call still carries its own deadline.
class GRPCDiscountClient final : public DiscountClient {
 public:
  // Refuses to build (std::invalid_argument) without a logger or with a blank host.
  GRPCDiscountClient(core::LoggerPtr logger, DiscountClientSettings settings);

  [[nodiscard]] core::Result<discount::ApplyDiscountResponse> Apply(
      const core::Context& ctx, const discount::ApplyDiscountRequest& request) const override;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<detail::PeerChannel> channel_;
  DiscountClientSettings settings_;
};

[[nodiscard]] std::shared_ptr<DiscountClient> NewDiscountClient(core::LoggerPtr logger,
                                                                DiscountClientSettings settings);

}  // namespace customer::peers
