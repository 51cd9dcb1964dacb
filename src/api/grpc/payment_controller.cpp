#include "api/grpc/payment_controller.h"

#include "api/grpc/customer_controller.h"
#include "core/refuse.h"

namespace customer::api::grpc {
namespace {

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

}  // namespace

PaymentController::PaymentController(
    core::LoggerPtr logger, std::shared_ptr<domain::callback::PaymentCallbackService> service)
    : logger_(std::move(logger)), service_(std::move(service)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <NewPaymentController>");
  if (!service_) core::RefuseToBuild("PaymentCallbackService is nil on <NewPaymentController>");
}

::grpc::Status PaymentController::OnSuccess(const core::Context& ctx,
                                            const ::payment_callback::Event& request) {
  auto sent = request.has_payment() ? service_->SuccessEvent(ctx, EventOf(request))
                                    : core::Status(core::Fail(MissingPayment()));
  if (!sent) {
    logger_->Error("failed to send success event on <OnSuccess> of <PaymentController>",
                   {core::ErrorField(sent.error())});
    return StatusOf("failed to send success event", sent.error());
  }
  return ::grpc::Status::OK;
}

::grpc::Status PaymentController::OnFailure(const core::Context& ctx,
                                            const ::payment_callback::Event& request) {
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
