/*
 * Checks the set of controllers once, then fills the route table from it. The table is built in
 * two rounds: first each operation gets its plain handler, then, if an idempotency guard is
 * present, the two payment operations are looked up again and put back wrapped in it. The second
 * round depends on the first, so a guarded operation needs its plain entry above it.
 */
#include "api/rest/routes.h"

#include "core/refuse.h"

namespace customer::api::rest {

std::shared_ptr<const API> API::New(Controllers controllers) {
  // The checks stop at the first missing controller, because RefuseToBuild throws; the idempotency
  // guard is left out since it may be null.
  if (!controllers.account) core::RefuseToBuild("AccountController is nil on <New (API)>");
  if (!controllers.currency) core::RefuseToBuild("currencyController is nil on <New (API)>");
  if (!controllers.history) core::RefuseToBuild("historyController is nil on <New (API)>");
  if (!controllers.wallet) core::RefuseToBuild("walletController is nil on <New (API)>");
  if (!controllers.cart) core::RefuseToBuild("cartController is nil on <New (API)>");
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<const API>(new API(std::move(controllers)));
}

void RegisterHandlersWithBaseURL(http::Routes& routes, const std::shared_ptr<const API>& api,
                                 std::string_view base_url) {
  if (!api) core::RefuseToBuild("API is nil on <RegisterHandlersWithBaseURL>");
  if (!base_url.empty())
    core::RefuseToBuild("a base path is not supported on <RegisterHandlersWithBaseURL>");
  const auto& account = api->Get().account;
  // The string is the operationId and need not match the method: "DeleteAccount" runs
  // RemoveAccount.
  routes.Add("DeleteAccount", account, &AccountController::RemoveAccount);
  routes.Add("GetAccount", account, &AccountController::GetAccount);
  routes.Add("ChangeAccount", account, &AccountController::UpdateAccountName);
  routes.Add("AddAccount", account, &AccountController::CreateAccount);
  routes.Add("DeleteDirectAccount", account, &AccountController::RemoveDirectAccount);
  routes.Add("GetDirectAccount", account, &AccountController::GetDirectAccount);
  routes.Add("SetAccountVerificationStatus", account, &AccountController::SetVerificationStatus);
  routes.Add("PaginationAccounts", account, &AccountController::GetAccounts);

  const auto& currency = api->Get().currency;
  routes.Add("GetCurrencies", currency, &CurrencyController::GetCurrencies);
  routes.Add("UpdateCurrencies", currency, &CurrencyController::PutCurrencies);

  const auto& history = api->Get().history;
  routes.Add("GetHistory", history, &HistoryController::GetHistoryList);
  routes.Add("CalculateLTV", history, &HistoryController::CalculateLTV);
  routes.Add("GetRecentTariffs", history, &HistoryController::GetRecentTariffs);
  routes.Add("SendReport", history, &HistoryController::SendReport);
  const auto& wallet = api->Get().wallet;
  routes.Add("ChangeCurrency", wallet, &WalletController::ChangeCurrency);
  routes.Add("RequestMoney", wallet, &WalletController::RequestMoney);

  const auto& cart = api->Get().cart;
  routes.Add("Add2cart", cart, &CartController::Add2cart);
  routes.Add("RemoveFromCart", cart, &CartController::RemoveFromCart);
  routes.Add("PayCart", cart, &CartController::PayCart);

  // The operations that move money or open a payment run once per "Idempotency-Key"; a pay
  // names its act first, so a repeat finds it whatever became of the first run.
  if (const auto& guard = api->Get().idempotency) {
    // Find runs before the outer Add, so the guard receives the plain handler; adding under the
    // same id is meant to put the wrapped one in its place.
    routes.Add("RequestMoney", guard->Wrap("RequestMoney", *routes.Find("RequestMoney")));
    // The extra callback gives the guard a way to the answer of an act already paid. It holds its
    // own copy of the cart pointer.
    routes.Add("PayCart",
               guard->Wrap("PayCart", *routes.Find("PayCart"),
                           [cart](const core::Context& ctx, std::string_view user_id,
                                  std::string_view act_id) {
                             return cart->PaidAnswer(ctx, user_id, act_id);
                           }));
  }
}

}  // namespace customer::api::rest
