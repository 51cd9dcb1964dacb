/*
 * Receives payment outcomes as raw gRPC bytes and forwards them to the callback service. OnSuccess
 * and OnFailure both go through Answer, which parses the event, writes the empty response and then
 * lets Unary run the handler chosen by member pointer. Success demands a usable amount and
 * currency, Failure only that a payment is present. Errors from parsing, checking and the service
 * all end as a gRPC status.
 */
#include "api/grpc/payment_controller.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "api/grpc/customer_controller.h"
#include "core/format.h"
#include "core/refuse.h"

namespace customer::api::grpc {
namespace {

// Call it only after has_payment: protobuf returns a default payment for an absent one, which
// would become an event with empty ids and amount 0.
domain::callback::PaymentEvent EventOf(const ::payment_callback::Event& request) {
  const auto& payment = request.payment();
  return domain::callback::PaymentEvent{
      .Key = request.key(),
      .Message = request.message(),
      .PaymentID = payment.paymentid(),
      .UserID = payment.userid(),
      .Currency = payment.currency(),
      .Amount = payment.amount(),
  };
}

core::Error MissingPayment() {
  return core::Error::New("event carries no payment", core::ErrInvalidArgs);
}

// What a success must carry before it may credit anything.
core::Status CheckSuccess(const ::payment_callback::Event& request) {
  // Tested first, as an absent payment would otherwise read as amount 0 and be reported as a wrong
  // amount.
  if (!request.has_payment()) return core::Fail(MissingPayment());
  const auto& payment = request.payment();
  // Zero is refused along with negative amounts: both 0 and -5 stop here, before the service is
  // called.
  if (payment.amount() <= 0) {
    return core::Fail(core::Error::New(
        fmt::format("amount must be positive, got {}", payment.amount()), core::ErrInvalidArgs));
  }
  if (core::IsBlank(payment.currency())) {
    return core::Fail(core::Error::New("currency is missing", core::ErrInvalidArgs));
  }
  return {};
}

}  // namespace

PaymentController::PaymentController(
    core::LoggerPtr logger, std::shared_ptr<domain::callback::PaymentCallbackService> service)
    : logger_(std::move(logger)), service_(std::move(service)) {
  // The members are tested, not the parameters, which have already been moved from.
  if (!logger_) core::RefuseToBuild("logger is nil on <NewPaymentController>");
  if (!service_) core::RefuseToBuild("PaymentCallbackService is nil on <NewPaymentController>");
}

::grpc::ServerUnaryReactor* PaymentController::OnSuccess(::grpc::CallbackServerContext* call,
                                                         const ::grpc::ByteBuffer* request,
                                                         ::grpc::ByteBuffer* response) {
  return Answer(call, "OnSuccess", *request, *response, &PaymentController::Success);
}

::grpc::ServerUnaryReactor* PaymentController::OnFailure(::grpc::CallbackServerContext* call,
                                                         const ::grpc::ByteBuffer* request,
                                                         ::grpc::ByteBuffer* response) {
  return Answer(call, "OnFailure", *request, *response, &PaymentController::Failure);
}

// The event is read on the gRPC thread, so a message that does not parse is answered without
// taking a worker; the empty answer is written before the work runs.
::grpc::ServerUnaryReactor* PaymentController::Answer(::grpc::CallbackServerContext* call,
                                                      std::string_view method,
                                                      const ::grpc::ByteBuffer& request,
                                                      ::grpc::ByteBuffer& response,
                                                      EventHandler handler) {
  // Shared with the work below, which may run after this method has returned.
  auto event = std::make_shared<::payment_callback::Event>();
  auto read = ::customer::grpc::ReadRequest(request, *event);
  // read keeps the first failure: the response is written only for an event that parsed, and a
  // failed write replaces the good status.
  if (read.ok()) read = ::customer::grpc::WriteResponse(::google::protobuf::Empty(), response);
  // A failed read or write is returned in place of calling the handler, so no service sees the
  // event. The controller is captured by plain pointer and must outlive its calls.
  return Unary(call, method, [this, event, read, handler](const core::Context& ctx) {
    return read.ok() ? (this->*handler)(ctx, *event) : read;
  });
}

::grpc::Status PaymentController::Success(const core::Context& ctx,
                                          const ::payment_callback::Event& request) const {
  auto sent = CheckSuccess(request);
  // sent carries the first failure, so the service is reached only by an event that passed
  // CheckSuccess.
  if (sent) sent = service_->SuccessEvent(ctx, EventOf(request));
  if (!sent) {
    // Can be read even when the payment is absent: the log then shows empty ids and amount 0 next
    // to the real error.
    const auto& payment = request.payment();
    logger_->Error("failed to send success event on <OnSuccess> of <PaymentController>",
                   {core::ErrorField(sent.error()),
                    {"userID", boost::json::value(payment.userid())},
                    {"paymentID", boost::json::value(payment.paymentid())},
                    {"amount", boost::json::value(payment.amount())},
                    {"currency", boost::json::value(payment.currency())}});
    return StatusOf("failed to send success event", sent.error());
  }
  return ::grpc::Status::OK;
}

::grpc::Status PaymentController::Failure(const core::Context& ctx,
                                          const ::payment_callback::Event& request) const {
  // Amount and currency are not checked here: a failure with amount 0 is still passed on, and only
  // an event without a payment is refused.
  auto sent = request.has_payment() ? service_->FailureEvent(ctx, EventOf(request))
                                    : core::Status(core::Fail(MissingPayment()));
  if (!sent) {
    logger_->Error("failed to send failure event on <OnFailure> of <PaymentController>",
                   {core::ErrorField(sent.error())});
    return StatusOf("failed to send failure event", sent.error());
  }
  return ::grpc::Status::OK;
}

}  // namespace customer::api::grpc
