#pragma once

#include <grpcpp/support/status.h>

#include "core/context.h"
#include "core/error.h"
#include "core/metrics.h"

// How a call to a peer ended, in the few outcomes the peer metrics count.
namespace customer::peers::detail {

// An HTTP call: `response` is what MakeRequest or Get gave (anything with a StatusCode).
template <typename R>
[[nodiscard]] core::PeerOutcome HTTPOutcome(const core::Context& ctx,
                                            const core::Result<R>& response) {
  if (!response) return ctx.Done() ? core::PeerOutcome::kTimeout : core::PeerOutcome::kFailed;
  return response->StatusCode > 399 ? core::PeerOutcome::kError : core::PeerOutcome::kOk;
}

[[nodiscard]] inline core::PeerOutcome GRPCOutcome(const core::Context& ctx,
                                                   const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::OK:
      return core::PeerOutcome::kOk;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return core::PeerOutcome::kTimeout;
    case grpc::StatusCode::CANCELLED:
      return ctx.Done() ? core::PeerOutcome::kTimeout : core::PeerOutcome::kFailed;
    case grpc::StatusCode::UNAVAILABLE:
      return core::PeerOutcome::kFailed;
    default:
      return core::PeerOutcome::kError;
  }
}

}  // namespace customer::peers::detail
