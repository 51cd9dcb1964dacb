/*
 * Answers two wallet operations in the same steps: find the caller, bind the JSON body, check it,
 * call a domain service and turn the result into a response. A step that fails returns its error
 * response at once, so a service is reached only with a known caller and a checked body. Changing
 * the currency goes to the wallet service, asking for a payment link to the payment service.
 */
#include "api/rest/wallet_controller.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "api/rest/caller_checks.h"
#include "core/format.h"
#include "core/refuse.h"
#include "http/bind.h"

namespace customer::api::rest {

ChangeCurrencyBody tag_invoke(const boost::json::value_to_tag<ChangeCurrencyBody>&,
                              const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) throw std::invalid_argument("currency body is not an object");
  ChangeCurrencyBody body;
  const auto* currency = object->if_contains("currency");
  // A missing or null "currency" is not an error here: Currency stays empty and ChangeCurrency
  // refuses it as blank. So {"currency":null} passes this step, while {"currency":5} throws below.
  if (currency == nullptr || currency->is_null()) return body;
  if (!currency->is_string()) throw std::invalid_argument("\"currency\" is not a string");
  body.Currency = std::string(currency->get_string());
  return body;
}

WalletController::WalletController(core::LoggerPtr logger,
                                   std::shared_ptr<domain::wallet::WalletService> service,
                                   std::shared_ptr<domain::payment::PaymentService> payment_service)
    : logger_(std::move(logger)),
      service_(std::move(service)),
      payment_service_(std::move(payment_service)) {
  // The checks read the members, since the parameters have been moved from by now.
  if (!logger_) core::RefuseToBuild("logger is nil on <New (wallet controller)>");
  if (!service_) core::RefuseToBuild("wallet service is nil on <New (wallet controller)>");
  if (!payment_service_) {
    core::RefuseToBuild("payment service is nil on <New (wallet controller)>");
  }
}

http::Response WalletController::ChangeCurrency(const http::Request& request) {
  // The spelling of the component is the one its log readers search for.
  const auto user_id = CallerID(*logger_, request, "ChangeCurrency", "WallerController");
  // The error side of CallerID is already a complete response.
  if (!user_id) return user_id.error();

  auto body = http::Bind<ChangeCurrencyBody>(request);
  if (!body) {
    logger_->Error("failed to bind body on <ChangeCurrency> of <WalletController>",
                   {core::ErrorField(body.error().Text())});
    return http::Response::Error(core::Error::New(
        fmt::format("failed to parse body on <ChangeCurrency> of <WalletController>: {}",
                    body.error().Text()),
        core::ErrInvalidArgs));
  }
  // Binding lets an empty currency through, so it is stopped here, before the service. This
  // refusal is returned without a log entry of its own, unlike the bind failure above.
  if (core::IsBlank(body->Currency)) {
    return http::Response::Error(core::Error::New(
        fmt::format("empty currency key on <ChangeCurrency> of <WalletController>: {}",
                    core::ErrInvalidArgs.Text()),
        core::ErrInvalidArgs));
  }

  // The user comes from the caller check and not from the body, which carries only the currency.
  auto account = service_->ChangeCurrency(request.Context(), std::string(*user_id), body->Currency);
  if (!account) {
    logger_->Error("failed to put money on <ChangeCurrency> of <WalletController>",
                   {core::ErrorField(account.error())});
    return http::Response::Error(account.error());
  }
  return http::Response::JSON(200, boost::json::value_from(*account));
}

http::Response WalletController::RequestMoney(const http::Request& request) {
  // Logs and errors of this method call it GetPaymentLink, so search for that name, not
  // RequestMoney.
  const auto user_id = CallerID(*logger_, request, "GetPaymentLink", "WallerController");
  if (!user_id) return user_id.error();

  auto body = http::Bind<models::GetPaymentLinkBody>(request);
  if (!body) {
    logger_->Error("failed to bind body on <GetPaymentLink> of <WalletController>",
                   {core::ErrorField(body.error().Text())});
    return http::Response::Error(core::Error::New(
        fmt::format("failed to parse body on <GetPaymentLink> of <WalletController>: {}",
                    body.error().Text()),
        core::ErrInvalidArgs));
  }
  // A request without a body binds to an empty record; the validator must see it as absent.
  const bool has_body = http::ReadJSONBody(request).value_or(boost::json::value()).is_object();
  // A null pointer tells the validator that there was no body. This must run before the call
  // below, which moves *body away.
  if (auto valid = domain::payment::ValidateGetPaymentLinkBody(has_body ? &*body : nullptr);
      !valid) {
    logger_->Error("failed to validate body on <GetPaymentLink> of <WalletController>",
                   {core::ErrorField(valid.error())});
    return http::Response::Error(valid.error());
  }

  auto link = payment_service_->GetPaymentLink(
      request.Context(),
      domain::payment::GetPaymentLinkRequest{
          .Body = std::move(*body), .ClientIP = request.RealIP(), .UserID = std::string(*user_id)});
  if (!link) {
    logger_->Error("failed to get payment link on <GetPaymentLink> of <WalletController>",
                   {core::ErrorField(link.error())});
    return http::Response::Error(link.error());
  }
  return http::Response::JSON(200, boost::json::object{{"link", *link}});
}

}  // namespace customer::api::rest
