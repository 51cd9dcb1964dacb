#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <string>

#include "callback/service.pb.h"

namespace customer::testing {

// The gateway's "payment.success" event for a payment of `amount` to `user`.
[[nodiscard]] payment_callback::Event PaymentEvent(const std::string& user,
                                                   const std::string& payment_id,
                                                   std::int64_t amount,
                                                   const std::string& currency = "RUB");

// Delivers the event to the service's callback at `target` ("host:port") over gRPC, as the
// gateway does: OnSuccess, or OnFailure when `success` is false.
[[nodiscard]] grpc::Status DeliverPayment(const std::string& target,
                                          const payment_callback::Event& event,
                                          bool success = true);

}  // namespace customer::testing
