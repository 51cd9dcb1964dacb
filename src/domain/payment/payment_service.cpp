/*
 * Checks payment requests and turns them into gateway calls that answer with a payment link.
 * ValidateGetPaymentLinkBody is a free function that GetPaymentLink does not call, so a caller
 * wanting the body checked has to run it first. GetPaymentLink confirms the user, looks the type
 * up in kPaymentMethods and passes the request to the helper for that gateway method. Each helper
 * fills its own message, starting from MainSettings, and sends the client's answer through Logged,
 * which records a failure and returns the result unchanged.
 */
#include "domain/payment/payment_service.h"

#include <boost/json/value.hpp>
#include <string_view>

#include "core/format.h"
#include "core/refuse.h"
#include "domain/payment/payment_methods.h"

namespace customer::domain::payment {
namespace {

// The bare std::unexpected converts both to the core::Status of the validator and to the
// core::Result of GetPaymentLink, so one helper serves the two.
std::unexpected<core::Error> Invalid(std::string text) {
  return core::Fail(std::move(text), core::ErrInvalidArgs);
}

}  // namespace

// Reports the first problem it meets, as ErrInvalidArgs, or success when the body passes. Which
// fields are tested depends on the method's row: "qiwi" has PaymentData::kPhone, so a blank phone
// number is refused while a missing card or login is not looked at.
core::Status ValidateGetPaymentLinkBody(const models::GetPaymentLinkBody* body) {
  if (body == nullptr) return Invalid("request body is empty");
  const PaymentMethod* method = FindPaymentMethod(body->Type);
  // Refused types get the same answer as unknown ones. The null test has to stand first, since the
  // other half dereferences the row.
  if (method == nullptr || method->data == PaymentData::kRefused) {
    return Invalid("unknown payment type");
  }

  switch (method->data) {
    case PaymentData::kBankCard:
      // The card is tested for presence before its fields are read. Number, year and month are
      // tested for being blank, not for their format.
      if (!body->BankCard) return Invalid("bank card is empty");
      if (core::IsBlank(body->BankCard->Number)) return Invalid("bankcard number is empty");
      if (core::IsBlank(body->BankCard->ExpiryYear)) {
        return Invalid("bankcard expiry year is empty");
      }
      if (core::IsBlank(body->BankCard->ExpiryMonth)) {
        return Invalid("bankcard expiry month is empty");
      }
      return {};
    case PaymentData::kPhone:
      if (core::IsBlank(body->PhoneNumber)) return Invalid("phone number is empty");
      return {};
    case PaymentData::kLogin:
      if (core::IsBlank(body->Login)) return Invalid("login is empty");
      return {};
    case PaymentData::kNone:
    // kRefused has returned above; the label keeps the switch complete without a default, which
    // could hide a newly added value from compiler warnings.
    case PaymentData::kRefused:
      return {};
  }
  return {};
}

PaymentServiceImpl::PaymentServiceImpl(core::LoggerPtr logger, PaymentServiceSettings settings,
                                       std::shared_ptr<const peers::PaymentClient> payment_client,
                                       std::shared_ptr<const peers::AuthClient> auth_client)
    : logger_(std::move(logger)),
      settings_(std::move(settings)),
      payment_client_(std::move(payment_client)),
      auth_client_(std::move(auth_client)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <New (payment service)>");
  // Without its callback address the gateway could never report a payment back.
  if (core::IsBlank(settings_.CallbackHostGRPC)) {
    core::RefuseToBuild("ConfigurationGRPC is nil on <New (payment service)>");
  }
  if (!payment_client_) core::RefuseToBuild("PaymentClient is nil on <New (payment service)>");
  if (!auth_client_) core::RefuseToBuild("AuthClient is nil on <New (payment service)>");
}

core::Result<std::string> PaymentServiceImpl::GetPaymentLink(const core::Context& ctx,
                                                             const GetPaymentLinkRequest& request) {
  // The user must exist before a payment is opened in their name; the record is not used.
  if (auto user = auth_client_->GetUser(ctx, request.UserID); !user) {
    logger_->Error(
        "failed to get user on <GetPaymentLink> on <PaymentService>",
        {core::ErrorField(user.error()), {"userID", boost::json::value(request.UserID)}});
    return core::Fail(user.error());
  }

  const PaymentMethod* method = FindPaymentMethod(request.Body.Type);
  if (method == nullptr) return Invalid("invalid payment method type");
  switch (method->gateway) {
    case GatewayMethod::kNone:
      // "installments" and "sbp" pass the validator and end here; "b2bSberbank" would too if it
      // came unvalidated.
      return Invalid("invalid payment method type");
    case GatewayMethod::kBankCard:
      return GetPaymentLinkBankCard(ctx, request);
    case GatewayMethod::kTinkoff:
      return GetPaymentLinkTinkoff(ctx, request);
    case GatewayMethod::kQIWI:
      return GetPaymentLinkQIWI(ctx, request);
    case GatewayMethod::kSberPay:
      return GetPaymentLinkSberPay(ctx, request);
    case GatewayMethod::kYooMoney:
      return GetPaymentLinkYooMoney(ctx, request);
    case GatewayMethod::kMobile:
      return GetPaymentLinkMobile(ctx, request);
    case GatewayMethod::kCash:
      return GetPaymentLinkCash(ctx, request);
    case GatewayMethod::kAlfaClick:
      return GetPaymentLinkAlfaClick(ctx, request);
  }
  return Invalid("invalid payment method type");
}

treasurer::MainPaymentSettings PaymentServiceImpl::MainSettings(
    const GetPaymentLinkRequest& request) const {
  treasurer::MainPaymentSettings settings;
  settings.set_currency(request.Body.Currency);
  settings.set_amount(request.Body.Amount);
  // callbackhostgrpc is a repeated field, hence add_ rather than set_; the message is new, so it
  // holds exactly this one address. It comes from the service's settings, the other values from
  // the request.
  settings.add_callbackhostgrpc(settings_.CallbackHostGRPC);
  settings.set_returnurl(request.Body.ReturnURL);
  settings.set_userid(request.UserID);
  settings.set_clientip(request.ClientIP);
  return settings;
}

// Takes the result by value and gives the same one back, so a helper can wrap the client call in
// its return statement. A success is not logged.
core::Result<std::string> PaymentServiceImpl::Logged(core::Result<std::string> link,
                                                     std::string_view failure_message) const {
  if (!link) logger_->Error(failure_message, {core::ErrorField(link.error())});
  return link;
}

core::Result<std::string> PaymentServiceImpl::GetPaymentLinkBankCard(
    const core::Context& ctx, const GetPaymentLinkRequest& request) const {
  treasurer::GetBankCardPaymentLinkRequest message;
  *message.mutable_mainsettings() = MainSettings(request);
  // The security code and the holder's name stay here: the gateway opens the payment from the
  // number and the expiry date, and the provider asks the customer for the rest.
  auto* card = message.mutable_bankcard();
  // mutable_bankcard has already created the sub-message, so without a card in the body it is sent
  // with its fields at their defaults rather than left out.
  if (request.Body.BankCard) {
    card->set_number(request.Body.BankCard->Number);
    card->set_expiryyear(request.Body.BankCard->ExpiryYear);
    card->set_expirymonth(request.Body.BankCard->ExpiryMonth);
  }
  return Logged(payment_client_->GetPaymentLinkBankCard(ctx, message),
                "failed to get bankcard payment link on <GetPaymentLinkBankCard> of "
                "<PaymentService>");
}

core::Result<std::string> PaymentServiceImpl::GetPaymentLinkYooMoney(
    const core::Context& ctx, const GetPaymentLinkRequest& request) const {
  // Nothing is added to the main settings: the row for "yoomoney" asks for PaymentData::kNone.
  treasurer::GetPaymentLinkBody message;
  *message.mutable_mainsettings() = MainSettings(request);
  return Logged(payment_client_->GetPaymentLinkYooMoney(ctx, message),
                "failed to get yoomoney payment link on <GetPaymentLinkYooMoney> of "
                "<PaymentService>");
}

core::Result<std::string> PaymentServiceImpl::GetPaymentLinkQIWI(
    const core::Context& ctx, const GetPaymentLinkRequest& request) const {
  treasurer::GetPhonePaymentLinkRequest message;
  *message.mutable_mainsettings() = MainSettings(request);
  message.set_phone(request.Body.PhoneNumber);
  return Logged(payment_client_->GetPaymentLinkQIWI(ctx, message),
                "failed to get qiwi payment link on <GetPaymentLinkQIWI> of <PaymentService>");
}

core::Result<std::string> PaymentServiceImpl::GetPaymentLinkSberPay(
    const core::Context& ctx, const GetPaymentLinkRequest& request) const {
  treasurer::GetPhonePaymentLinkRequest message;
  *message.mutable_mainsettings() = MainSettings(request);
  // Same message type as for QIWI; what sets the two apart is the client method called, so picking
  // the wrong one here would still compile.
  message.set_phone(request.Body.PhoneNumber);
  return Logged(
      payment_client_->GetPaymentLinkSberPay(ctx, message),
      "failed to get sberpay payment link on <GetPaymentLinkSberPay> of <PaymentService>");
}

core::Result<std::string> PaymentServiceImpl::GetPaymentLinkAlfaClick(
    const core::Context& ctx, const GetPaymentLinkRequest& request) const {
  treasurer::GetLoginPaymentLinkRequest message;
  *message.mutable_mainsettings() = MainSettings(request);
  // Type "alfabank" leads here, and its row's PaymentData::kLogin is what makes the validator
  // require this login.
  message.set_login(request.Body.Login);
  return Logged(payment_client_->GetPaymentLinkAlfaClick(ctx, message),
                "failed to get alfaclick payment link on <GetPaymentLinkAlfaClick> of "
                "<PaymentService>");
}

core::Result<std::string> PaymentServiceImpl::GetPaymentLinkTinkoff(
    const core::Context& ctx, const GetPaymentLinkRequest& request) const {
  treasurer::GetPaymentLinkBody message;
  *message.mutable_mainsettings() = MainSettings(request);
  return Logged(
      payment_client_->GetPaymentLinkTinkoff(ctx, message),
      "failed to get tinkoff payment link on <GetPaymentLinkTinkoff> of <PaymentService>");
}

core::Result<std::string> PaymentServiceImpl::GetPaymentLinkMobile(
    const core::Context& ctx, const GetPaymentLinkRequest& request) const {
  treasurer::GetPhonePaymentLinkRequest message;
  *message.mutable_mainsettings() = MainSettings(request);
  message.set_phone(request.Body.PhoneNumber);
  return Logged(payment_client_->GetPaymentLinkMobile(ctx, message),
                "failed to get mobile payment link on <GetPaymentLinkMobile> of <PaymentService>");
}

core::Result<std::string> PaymentServiceImpl::GetPaymentLinkCash(
    const core::Context& ctx, const GetPaymentLinkRequest& request) const {
  treasurer::GetPhonePaymentLinkRequest message;
  *message.mutable_mainsettings() = MainSettings(request);
  // Cash needs a phone number too: its row is marked PaymentData::kPhone, like those of "qiwi",
  // "sberbank" and "mobile".
  message.set_phone(request.Body.PhoneNumber);
  return Logged(payment_client_->GetPaymentLinkCash(ctx, message),
                "failed to get cash payment link on <GetPaymentLinkCash> of <PaymentService>");
}

}  // namespace customer::domain::payment
