#pragma once

#include <memory>
#include <string_view>

#include "api/rest/account_controller.h"
#include "api/rest/cart_controller.h"
#include "api/rest/currency_controller.h"
#include "api/rest/history_controller.h"
#include "api/rest/idempotency.h"
#include "api/rest/wallet_controller.h"
#include "http/routes.h"

namespace customer::api::rest {

// The REST adapter: the controllers behind the document's operations.
class API {
 public:
  struct Controllers {
    std::shared_ptr<AccountController> account;
    std::shared_ptr<CurrencyController> currency;
    std::shared_ptr<HistoryController> history;
    std::shared_ptr<WalletController> wallet;
    std::shared_ptr<CartController> cart;
    // Optional: without it the "Idempotency-Key" header is not honoured.
    std::shared_ptr<IdempotencyGuard> idempotency;
  };

  // Refuses to build (std::invalid_argument, message also on the plain logger) when a
  // controller is missing: "AccountController is nil on <New (API)>", then
  // "currencyController is nil on <New (API)>", "historyController is nil on <New (API)>",
  // "walletController is nil on <New (API)>", then "cartController is nil on <New (API)>".
  [[nodiscard]] static std::shared_ptr<const API> New(Controllers controllers);

  [[nodiscard]] const Controllers& Get() const { return controllers_; }

 private:
  explicit API(Controllers controllers) : controllers_(std::move(controllers)) {}
  Controllers controllers_;
};

// The route table: each operationId of the document with the controller operation that
// answers it. Operations listed in the document but not here answer 501 until their
// controller exists. Operations are found by operationId and the document's paths are the
// only paths, so `base_url` must be empty (anything else refuses to build).
void RegisterHandlersWithBaseURL(http::Routes& routes, const std::shared_ptr<const API>& api,
                                 std::string_view base_url);

}  // namespace customer::api::rest
