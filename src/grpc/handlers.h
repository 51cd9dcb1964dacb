#pragma once

#include <grpcpp/support/status.h>

#include <memory>

#include "callback/service.pb.h"
#include "core/context.h"
#include "customer/service.pb.h"

namespace customer::grpc {

// What the gRPC frame calls on each controller: one operation per method of its service. A
// controller answers OK or the status built from its error; it may also throw, which the
// frame answers with Internal.

class CustomerServiceHandler {
 public:
  virtual ~CustomerServiceHandler() = default;
  virtual ::grpc::Status InsertHistory(const core::Context& ctx,
                                       const ::customer::History& request) = 0;
};

class PaymentCallbackServiceHandler {
 public:
  virtual ~PaymentCallbackServiceHandler() = default;
  virtual ::grpc::Status OnSuccess(const core::Context& ctx,
                                   const ::payment_callback::Event& request) = 0;
  virtual ::grpc::Status OnFailure(const core::Context& ctx,
                                   const ::payment_callback::Event& request) = 0;
};

// The controllers the server registers; a missing one leaves its service unregistered, so
// its methods answer Unimplemented.
struct Handlers {
  std::shared_ptr<PaymentCallbackServiceHandler> PaymentController;
  std::shared_ptr<CustomerServiceHandler> CustomerController;
};

}  // namespace customer::grpc
