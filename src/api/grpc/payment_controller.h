#pragma once

#include <memory>

#include "callback/service.grpc.pb.h"
#include "core/logger.h"
#include "domain/callback/payment_callback_service.h"
#include "grpc/served.h"

namespace customer::api::grpc {

// "payment_callback.PaymentCallbackService": the payment gateway reports the
// outcome of a payment opened through a payment link.
class PaymentController final
    : public ::customer::grpc::Served<::payment_callback::PaymentCallbackService> {
 public:
  // Refuses to build (std::invalid_argument) without a logger or a callback
  // service.
  PaymentController(core::LoggerPtr logger,
                    std::shared_ptr<domain::callback::PaymentCallbackService> service);

  // An event without its payment answers InvalidArgument: there is nothing to
  // credit or record, and reading it as a payment of zero for nobody would only
  // hide the sender's fault. A success must also carry a positive amount and a
  // currency: anything else would debit the wallet or credit in no currency, so
  // it is refused before anything is read or stored.
  ::grpc::ServerUnaryReactor* OnSuccess(::grpc::CallbackServerContext* call,
                                        const ::payment_callback::Event* request,
                                        ::google::protobuf::Empty* response) override;
  ::grpc::ServerUnaryReactor* OnFailure(::grpc::CallbackServerContext* call,
                                        const ::payment_callback::Event* request,
                                        ::google::protobuf::Empty* response) override;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<domain::callback::PaymentCallbackService> service_;
};

}  // namespace customer::api::grpc
