/*
 * Turns a payment request into the link to pay at, by a gRPC call to the treasurer service. The
 * public operations are stamped out by one macro and differ only in request type and remote
 * method; each passes its own name and a method pointer to Link, which runs the call through
 * CallPeer on the shared channel. Link then sorts the outcome into a failure to connect, any other
 * failure, or the link, logging both kinds of failure before returning them.
 */
#include "peers/payment_client.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "core/format.h"
#include "core/refuse.h"
#include "peers/detail/grpc_call.h"
#include "treasurer/service.grpc.pb.h"

namespace customer::peers {
namespace {

using Stub = treasurer::TreasurerService::Stub;
using Async = Stub::async_interface;
using Done = std::function<void(grpc::Status)>;

}  // namespace

GRPCPaymentClient::GRPCPaymentClient(core::LoggerPtr logger, PaymentClientSettings settings)
    : logger_(std::move(logger)), settings_(std::move(settings)) {
  // The checks read the members because the parameters have already been moved from.
  if (!logger_) core::RefuseToBuild("logger is nil on <NewPaymentClient>");
  if (core::IsBlank(settings_.HostGRPC)) {
    core::RefuseToBuild("payment host is empty on <NewPaymentClient>");
  }
  // Built in the body, not the initializer list: channel_ is declared before settings_, so an
  // initializer would read HostGRPC before settings_ exists.
  channel_ = std::make_shared<detail::PeerChannel>(settings_.HostGRPC);
}

template <typename Request, typename Method>
core::Result<std::string> GRPCPaymentClient::Link(std::string_view operation,
                                                  const core::Context& ctx, const Request& request,
                                                  Method method) const {
  const boost::json::value host(settings_.HostGRPC);
  // The stub and the response live in this frame, not in the lambda, which returns once the call
  // is started; gRPC fills the response later and needs it, like the request, intact until done
  // runs.
  std::unique_ptr<Stub> stub;
  treasurer::GetPaymentLinkResponse response;
  auto called = detail::CallPeer(
      ctx, *channel_, settings_.Metrics,
      [&](const auto& channel, grpc::ClientContext& client_context, Done done) {
        // Made from the channel handed in rather than kept as a member, since the connection may
        // be replaced between calls.
        stub = treasurer::TreasurerService::NewStub(channel);
        (stub->async()->*method)(&client_context, &request, &response, std::move(done));
      });
  // This case logs twice: first the raw cause with the host, then the wrapped error with the
  // operation's name.
  if (!called && called.error().connecting) {
    logger_->Error("failed connect to payment service no <connect> of <PaymentClient>",
                   {core::ErrorField(called.error().cause), {"host", host}});
    const auto connect_error = core::Error::New("failed connect to payment service",
                                                called.error().cause, core::ErrInternalError);
    logger_->Error(fmt::format("failed to connect on <{}> of <PaymentClient>", operation),
                   {core::ErrorField(connect_error)});
    return core::Fail(core::Error::New("failed connect to payment service", connect_error,
                                       core::ErrInternalError));
  }
  if (!called) {
    logger_->Error(fmt::format("failed to get payment link on <{}> of <PaymentClient>", operation),
                   {core::ErrorField(called.error().cause), {"host", host}});
    return core::Fail(core::Error::New("failed to get payment link", called.error().cause,
                                       core::ErrInternalError));
  }
  return response.redirecturl();
}

// Each operation names the gateway method it calls; the overload of the callback form is
// picked by the signature.
#define CUSTOMER_PAYMENT_OPERATION(Name, Request)                                              \
  core::Result<std::string> GRPCPaymentClient::Name(const core::Context& ctx,                  \
                                                    const treasurer::Request& request) const { \
    using Method = void (Async::*)(grpc::ClientContext*, const treasurer::Request*,            \
                                   treasurer::GetPaymentLinkResponse*, Done);                  \
    return Link(#Name, ctx, request, static_cast<Method>(&Async::Name));                       \
  }

// Here #Name makes the log text read "on <GetPaymentLinkBankCard> of <PaymentClient>", so Name
// must match both the stub's method and the declaration in the class.
CUSTOMER_PAYMENT_OPERATION(GetPaymentLinkBankCard, GetBankCardPaymentLinkRequest)
CUSTOMER_PAYMENT_OPERATION(GetPaymentLinkYooMoney, GetPaymentLinkBody)
CUSTOMER_PAYMENT_OPERATION(GetPaymentLinkQIWI, GetPhonePaymentLinkRequest)
CUSTOMER_PAYMENT_OPERATION(GetPaymentLinkSberPay, GetPhonePaymentLinkRequest)
CUSTOMER_PAYMENT_OPERATION(GetPaymentLinkAlfaClick, GetLoginPaymentLinkRequest)
CUSTOMER_PAYMENT_OPERATION(GetPaymentLinkTinkoff, GetPaymentLinkBody)
CUSTOMER_PAYMENT_OPERATION(GetPaymentLinkMobile, GetPhonePaymentLinkRequest)
CUSTOMER_PAYMENT_OPERATION(GetPaymentLinkCash, GetPhonePaymentLinkRequest)

#undef CUSTOMER_PAYMENT_OPERATION

std::shared_ptr<PaymentClient> NewPaymentClient(core::LoggerPtr logger,
                                                PaymentClientSettings settings) {
  return std::make_shared<GRPCPaymentClient>(std::move(logger), std::move(settings));
}

}  // namespace customer::peers
