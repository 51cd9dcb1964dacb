#include "api/rest/wallet_controller.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "core/refuse.h"
#include "http/bind.h"

namespace customer::api::rest {
namespace {

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

ChangeCurrencyBody tag_invoke(const boost::json::value_to_tag<ChangeCurrencyBody>&,
                              const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) throw std::invalid_argument("currency body is not an object");
  ChangeCurrencyBody body;
  const auto* currency = object->if_contains("currency");
  if (currency == nullptr || currency->is_null()) return body;
  if (!currency->is_string()) throw std::invalid_argument("\"currency\" is not a string");
  body.Currency = std::string(currency->get_string());
  return body;
}

WalletController::WalletController(core::LoggerPtr logger,
                                   std::shared_ptr<domain::wallet::WalletService> service)
    : logger_(std::move(logger)), service_(std::move(service)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <New (wallet controller)>");
  if (!service_) core::RefuseToBuild("wallet service is nil on <New (wallet controller)>");
}

http::Response WalletController::ChangeCurrency(const http::Request& request) {
  const auto user_id = request.UserID();
  if (!user_id) {
    logger_->Error(
        "failed to convert jwt payload to string on <ChangeCurrency> of "
        "<WallerController>");
    return http::Response::Error(
        core::Error::New("failed to convert jwt payload to string: ", core::ErrInvalidArgs));
  }

  auto body = http::Bind<ChangeCurrencyBody>(request);
  if (!body) {
    logger_->Error("failed to bind body on <ChangeCurrency> of <WalletController>",
                   {core::ErrorField(body.error().Text())});
    return http::Response::Error(core::Error::New(
        fmt::format("failed to parse body on <ChangeCurrency> of <WalletController>: {}",
                    body.error().Text()),
        core::ErrInvalidArgs));
  }
  if (IsBlank(body->Currency)) {
    return http::Response::Error(core::Error::New(
        fmt::format("empty currency key on <ChangeCurrency> of <WalletController>: {}",
                    core::ErrInvalidArgs.Text()),
        core::ErrInvalidArgs));
  }

  auto account = service_->ChangeCurrency(request.Context(), std::string(*user_id), body->Currency);
  if (!account) {
    logger_->Error("failed to put money on <ChangeCurrency> of <WalletController>",
                   {core::ErrorField(account.error())});
    return http::Response::Error(account.error());
  }
  return http::Response::JSON(200, boost::json::value_from(*account));
}

http::Response WalletController::RequestMoney(const http::Request& /*request*/) {
  return http::Response::Error(
      core::Error::New("method not implemented", core::ErrMethodNotImplemented));
}

}  // namespace customer::api::rest
