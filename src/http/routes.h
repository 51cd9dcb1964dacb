#pragma once

#include <memory>
#include <string_view>

#include "http/router.h"
#include "http/server_interface.h"

namespace customer::http {

// The route handlers: each binds the route's path and query parameters, then calls its
// ServerInterface operation. Binding failures answer 400 "Invalid format for parameter
// <name>: <reason>" through the framework.
class ServerInterfaceWrapper {
 public:
  explicit ServerInterfaceWrapper(std::shared_ptr<ServerInterface> handler)
      : handler_(std::move(handler)) {}

  HandlerResult DeleteAccount(Request& request);
  HandlerResult GetAccount(Request& request);
  HandlerResult ChangeAccount(Request& request);
  HandlerResult AddAccount(Request& request);
  HandlerResult DeleteDirectAccount(Request& request);
  HandlerResult GetDirectAccount(Request& request);
  HandlerResult SetAccountVerificationStatus(Request& request);
  HandlerResult PaginationAccounts(Request& request);
  HandlerResult RemoveFromCart(Request& request);
  HandlerResult Add2cart(Request& request);
  HandlerResult PayCart(Request& request);
  HandlerResult GetCurrencies(Request& request);
  HandlerResult UpdateCurrencies(Request& request);
  HandlerResult GetHistory(Request& request);
  HandlerResult CalculateLTV(Request& request);
  HandlerResult GetRecentTariffs(Request& request);
  HandlerResult SendReport(Request& request);
  HandlerResult ChangeCurrency(Request& request);
  HandlerResult RequestMoney(Request& request);

 private:
  std::shared_ptr<ServerInterface> handler_;
};

// Registers the 19 routes, each path prefixed by `base_url` (empty for this service).
void RegisterHandlersWithBaseURL(Router& router, std::shared_ptr<ServerInterface> handler,
                                 std::string_view base_url);
inline void RegisterHandlers(Router& router, std::shared_ptr<ServerInterface> handler) {
  RegisterHandlersWithBaseURL(router, std::move(handler), "");
}

}  // namespace customer::http
