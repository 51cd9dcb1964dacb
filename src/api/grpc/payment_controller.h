#pragma once

#include <memory>
#include <string_view>

#include "callback/service.grpc.pb.h"
#include "core/logger.h"
#include "domain/callback/payment_callback_service.h"
#include "grpc/served.h"

namespace customer::api::grpc {

// "payment_callback.PaymentCallbackService": the payment gateway reports the
// outcome of a payment opened through a payment link.
// Its methods take the request as raw bytes so that an event which does not parse answers
// Internal, as gRPC's own servers answer it, and not Unimplemented, which the gateway would
// read as "no such method".
class PaymentController final
    : public ::customer::grpc::Served<
          ::payment_callback::PaymentCallbackService,
          ::payment_callback::PaymentCallbackService::WithRawCallbackMethod_OnSuccess<
              ::payment_callback::PaymentCallbackService::WithRawCallbackMethod_OnFailure<
                  ::payment_callback::PaymentCallbackService::Service>>> {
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
  // An event that does not parse answers Internal and reaches no service.
  ::grpc::ServerUnaryReactor* OnSuccess(::grpc::CallbackServerContext* call,
                                        const ::grpc::ByteBuffer* request,
                                        ::grpc::ByteBuffer* response) override;
  ::grpc::ServerUnaryReactor* OnFailure(::grpc::CallbackServerContext* call,
                                        const ::grpc::ByteBuffer* request,
                                        ::grpc::ByteBuffer* response) override;

 private:
  using EventHandler = ::grpc::Status (PaymentController::*)(
      const core::Context&, const ::payment_callback::Event&) const;
  [[nodiscard]] ::grpc::ServerUnaryReactor* Answer(::grpc::CallbackServerContext* call,
                                                   std::string_view method,
                                                   const ::grpc::ByteBuffer& request,
                                                   ::grpc::ByteBuffer& response,
                                                   EventHandler handler);
  [[nodiscard]] ::grpc::Status Success(const core::Context& ctx,
                                       const ::payment_callback::Event& request) const;
  [[nodiscard]] ::grpc::Status Failure(const core::Context& ctx,
                                       const ::payment_callback::Event& request) const;

  core::LoggerPtr logger_;
  std::shared_ptr<domain::callback::PaymentCallbackService> service_;
};

}  // namespace customer::api::grpc
