/*
 * Sets the boundary between HTTP routing and the controllers that do the work. A ServerInterface
 * operation enters through API, which passes it to one of five abstract controllers grouped by
 * subject, and the Response travels back the same way. An API is obtained through New, which takes
 * a filled Controllers struct and shares ownership of each controller in it. Finished controllers
 * and those from the Unimplemented factories can be mixed freely, because API knows them only
 * through their interfaces.
 */
#pragma once

#include <memory>
#include <string>

#include "http/request.h"
#include "http/response.h"
#include "http/server_interface.h"

namespace customer::http {

// What the REST adapter calls on each controller: exactly the operations of its routes.

class AccountControllerInterface {
 public:
  // Virtual so that an implementation is destroyed completely when deleted through a pointer to
  // the interface; the other four interfaces do the same.
  virtual ~AccountControllerInterface() = default;
  virtual Response RemoveAccount(const Request& request) = 0;
  virtual Response GetAccount(const Request& request) = 0;
  virtual Response UpdateAccountName(const Request& request) = 0;
  virtual Response CreateAccount(const Request& request) = 0;
  // The user is named by a separate user_id here and in the two operations below; RemoveAccount
  // and the other request-only operations must find what they need in the request itself.
  virtual Response RemoveDirectAccount(const Request& request, const std::string& user_id) = 0;
  virtual Response GetDirectAccount(const Request& request, const std::string& user_id) = 0;
  virtual Response SetVerificationStatus(const Request& request, const std::string& user_id) = 0;
  virtual Response GetAccounts(const Request& request, const PaginationAccountsParams& params) = 0;
};

class CurrencyControllerInterface {
 public:
  virtual ~CurrencyControllerInterface() = default;
  virtual Response GetCurrencies(const Request& request) = 0;
  virtual Response PutCurrencies(const Request& request) = 0;
};

class CartControllerInterface {
 public:
  virtual ~CartControllerInterface() = default;
  virtual Response Remove(const Request& request, const RemoveFromCartParams& params) = 0;
  virtual Response Add(const Request& request, const Add2cartParams& params) = 0;
  virtual Response Pay(const Request& request) = 0;
};

class WalletControllerInterface {
 public:
  virtual ~WalletControllerInterface() = default;
  virtual Response ChangeCurrency(const Request& request) = 0;
  virtual Response GetPaymentLink(const Request& request) = 0;
};

class HistoryControllerInterface {
 public:
  virtual ~HistoryControllerInterface() = default;
  virtual Response GetHistoryList(const Request& request, const GetHistoryParams& params) = 0;
  virtual Response CalculateLTV(const Request& request) = 0;
  virtual Response GetRecentTariffs(const Request& request) = 0;
  virtual Response SendReport(const Request& request) = 0;
};

// The REST adapter: hands every route's operation to the controller that implements it.
class API final : public ServerInterface {
 public:
  // Named fields keep the five pointers apart where the struct is filled. A field left out is a
  // null shared_ptr, which New refuses, so a forgotten controller shows up at construction and not
  // on the first request that needs it.
  struct Controllers {
    std::shared_ptr<AccountControllerInterface> account;
    std::shared_ptr<CurrencyControllerInterface> currency;
    std::shared_ptr<CartControllerInterface> cart;
    std::shared_ptr<WalletControllerInterface> wallet;
    std::shared_ptr<HistoryControllerInterface> history;
  };

  // Refuses to build (std::invalid_argument, message also on the plain logger) when a
  // controller is missing: "AccountController is nil on <New (API)>", then
  // "currencyController ...", "cartController ...", "walletController ...",
  // "historyController ...". Controllers that do not exist yet are passed as the
  // Unimplemented* stand-ins below.
  static std::shared_ptr<API> New(Controllers controllers);

  // The override on each operation ties its signature to ServerInterface: a parameter changed
  // there but not here stops the build.
  Response Add2cart(const Request& request, const Add2cartParams& params) override;
  Response AddAccount(const Request& request) override;
  Response CalculateLTV(const Request& request) override;
  Response ChangeAccount(const Request& request) override;
  Response ChangeCurrency(const Request& request) override;
  Response DeleteAccount(const Request& request) override;
  Response DeleteDirectAccount(const Request& request, const std::string& user_id) override;
  Response GetAccount(const Request& request) override;
  Response GetCurrencies(const Request& request) override;
  Response GetDirectAccount(const Request& request, const std::string& user_id) override;
  Response GetHistory(const Request& request, const GetHistoryParams& params) override;
  Response GetRecentTariffs(const Request& request) override;
  Response PaginationAccounts(const Request& request,
                              const PaginationAccountsParams& params) override;
  Response PayCart(const Request& request) override;
  Response RemoveFromCart(const Request& request, const RemoveFromCartParams& params) override;
  Response RequestMoney(const Request& request) override;
  Response SendReport(const Request& request) override;
  Response SetAccountVerificationStatus(const Request& request,
                                        const std::string& user_id) override;
  Response UpdateCurrencies(const Request& request) override;

 private:
  // Private, so outside code cannot get round New and its null checks.
  explicit API(Controllers controllers) : controllers_(std::move(controllers)) {}
  // Set in the constructor and not reassigned afterwards, so operations read the pointers without
  // a lock. Concurrent calls may reach the same controller, which has to guard its own state.
  Controllers controllers_;
};

// Stand-ins for controllers that are not built yet: every operation answers 501 with
// ErrMethodNotImplemented in the controllers' error body.
[[nodiscard]] std::shared_ptr<AccountControllerInterface> UnimplementedAccountController();
// Like the other factories here, creates a new object on each call, kept alive by whoever holds
// the returned pointer.
[[nodiscard]] std::shared_ptr<CurrencyControllerInterface> UnimplementedCurrencyController();
[[nodiscard]] std::shared_ptr<CartControllerInterface> UnimplementedCartController();
[[nodiscard]] std::shared_ptr<WalletControllerInterface> UnimplementedWalletController();
[[nodiscard]] std::shared_ptr<HistoryControllerInterface> UnimplementedHistoryController();

}  // namespace customer::http
