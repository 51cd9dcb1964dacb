/*
 * Serves the cart's routes: a handler checks the request, gives the cart service plain strings and
 * turns the account it returns into the answer. The checks run in a fixed order, caller id, then
 * access token where one is needed, then item id, and the first that fails decides the answer.
 * PaidAnswer takes no request; it looks up an earlier purchase and shapes it with the same helper
 * as PayCart, so a repeated checkout reads like the first.
 */
#include "api/rest/cart_controller.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "api/rest/caller_checks.h"
#include "core/format.h"
#include "core/refuse.h"

namespace customer::api::rest {
namespace {

// An "id" that is not a JSON string, such as the number 42, reads as empty text, so the callers'
// blank check refuses it with the same answer as an empty one.
std::string QueryID(const http::Request& request) {
  const auto& id = request.Param("id");
  if (const auto* text = id.if_string()) return std::string(*text);
  return {};
}

// Does no logging of its own, so the handlers log a failed result before they pass it here.
http::Response Answer(const core::Result<models::Account>& account) {
  if (!account) return http::Response::Error(account.error());
  return http::Response::JSON(200, boost::json::value_from(*account));
}

}  // namespace

CartController::CartController(core::LoggerPtr logger,
                               std::shared_ptr<domain::cart::CartService> service)
    : logger_(std::move(logger)), service_(std::move(service)) {
  // The members are tested, not the parameters, which the initializer list has already moved from.
  if (!logger_) core::RefuseToBuild("logger is nil on <New (cart controller)>");
  if (!service_) core::RefuseToBuild("cart service is nil on <New (cart controller)>");
}

// Works like CallerID: the token, or an answer the handler returns at once. The operation name in
// the log message tells which route was called.
std::expected<std::string, http::Response> CartController::AccessToken(
    const http::Request& request, std::string_view operation) const {
  if (auto token = request.AccessToken()) return std::string(*token);
  logger_->Error(fmt::format(
      "failed to convert access token payload to string on <{}> of <CartController>", operation));
  return std::unexpected(http::Response::Error(
      core::Error::New("failed to convert access token payload to string", core::ErrInvalidArgs)));
}

http::Response CartController::Add2cart(const http::Request& request) {
  auto user_id = CallerID(*logger_, request, "Add", "CartController", kNoCallerIDOfTheCart);
  if (!user_id) return user_id.error();
  auto token = AccessToken(request, "Add");
  if (!token) return token.error();
  const std::string tariff_id = QueryID(request);
  if (core::IsBlank(tariff_id)) {
    return http::Response::Error(core::Error::New(
        fmt::format("failed to add cart item to user <{}>: empty item id", *user_id),
        core::ErrInvalidArgs));
  }
  auto account = service_->Add(request.Context(), domain::cart::AddItemToCart{
                                                      .UserID = *user_id,
                                                      .TariffID = tariff_id,
                                                      .AccessToken = *token,
                                                  });
  // Only logs and falls through: Answer turns the same error into the response.
  if (!account) {
    logger_->Error("failed to add item to cart on <Add> of <CartController>",
                   {core::ErrorField(account.error())});
  }
  return Answer(account);
}

// Asks for no access token, unlike adding and paying, because the service call takes only the user
// and the tariff.
http::Response CartController::RemoveFromCart(const http::Request& request) {
  auto user_id = CallerID(*logger_, request, "Remove", "CartController", kNoCallerIDOfTheCart);
  if (!user_id) return user_id.error();
  const std::string tariff_id = QueryID(request);
  if (core::IsBlank(tariff_id)) {
    return http::Response::Error(core::Error::New(
        fmt::format("failed to remove cart item from user <{}>: empty item id", *user_id),
        core::ErrInvalidArgs));
  }
  auto account = service_->Remove(request.Context(), *user_id, tariff_id);
  if (!account) {
    logger_->Error("failed to remove item from cart on <Remove> of <CartController>",
                   {core::ErrorField(account.error())});
  }
  return Answer(account);
}

http::Response CartController::PayCart(const http::Request& request) {
  auto user_id = CallerID(*logger_, request, "Pay", "CartController", kNoCallerIDOfTheCart);
  if (!user_id) return user_id.error();
  auto token = AccessToken(request, "Pay");
  if (!token) return token.error();
  // The act id is the one IdempotencyGuard::Run puts on the request before it calls a wrapped
  // handler. It has to reach the service, since PaidAnswer later looks the purchase up by this
  // user and act id.
  auto account = service_->Pay(request.Context(), *token, *user_id, request.ActID());
  if (!account) {
    logger_->Error("failed to pay cart on <Pay> of <CartController>",
                   {core::ErrorField(account.error())});
  }
  return Answer(account);
}

core::Result<std::optional<http::Response>> CartController::PaidAnswer(
    const core::Context& ctx, std::string_view user_id, std::string_view act_id) const {
  auto paid = service_->FindPaid(ctx, std::string(user_id), std::string(act_id));
  if (!paid) return core::Fail(paid.error());
  // An empty optional means the lookup worked and found no purchase. It must stay apart from the
  // error above: as an ActAnswer, the error makes IdempotencyGuard::Resolve answer 503, while the
  // empty value lets it consider a fresh run.
  if (!*paid) return std::optional<http::Response>();
  return std::optional<http::Response>(Answer(std::move(**paid)));
}

}  // namespace customer::api::rest
