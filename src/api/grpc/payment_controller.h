#pragma once

#include <memory>

#include "core/logger.h"
#include "domain/callback/payment_callback_service.h"
#include "grpc/handlers.h"

namespace customer::api::grpc {

// "payment_callback.PaymentCallbackService": the payment gateway reports the
// outcome of a payment opened through a payment link.
class PaymentController final : public ::customer::grpc::PaymentCallbackServiceHandler {
 public:
  // Refuses to build (std::invalid_argument) without a logger or a callback
  // service.
  PaymentController(core::LoggerPtr logger,
                    std::shared_ptr<domain::callback::PaymentCallbackService> service);

  // An event without its payment answers InvalidArgument: there is nothing to
  // credit or record, and reading it as a payment of zero for nobody would only
  // hide the sender's fault.
  ::grpc::Status OnSuccess(const core::Context& ctx,
                           const ::payment_callback::Event& request) override;
  ::grpc::Status OnFailure(const core::Context& ctx,
                           const ::payment_callback::Event& request) override;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<domain::callback::PaymentCallbackService> service_;
};

}  // namespace customer::api::grpc
