/*
 * Turns each REST operation into one call on one of five controllers and returns that controller's
 * Response unchanged. API::New checks that all five are present, so the forwarding methods
 * dereference them without a test of their own. Several operations have another name on the
 * controller side, such as ChangeAccount, which becomes UpdateAccountName. The Unimplemented
 * classes fulfil the same interfaces with an error answer, and the factory functions at the end
 * hand them out as ordinary controllers, so New accepts them.
 */
#include "http/api.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <stdexcept>

#include "core/logger.h"
#include "core/refuse.h"

namespace customer::http {
namespace {

// Receives the controller method's name, not the route operation's: with UnimplementedCart in
// place, PayCart answers "Pay is not implemented".
Response NotImplemented(std::string_view operation) {
  return Response::Error(core::Error::New(fmt::format("{} is not implemented", operation),
                                          core::ErrMethodNotImplemented));
}

// Ignores the request and its parameters, so the answer does not depend on what the caller sends.
// The class sits in the unnamed namespace, so code outside this source file can create one only
// through UnimplementedAccountController.
class UnimplementedAccount final : public AccountControllerInterface {
 public:
  Response RemoveAccount(const Request&) override { return NotImplemented("RemoveAccount"); }
  Response GetAccount(const Request&) override { return NotImplemented("GetAccount"); }
  Response UpdateAccountName(const Request&) override {
    return NotImplemented("UpdateAccountName");
  }
  Response CreateAccount(const Request&) override { return NotImplemented("CreateAccount"); }
  Response RemoveDirectAccount(const Request&, const std::string&) override {
    return NotImplemented("RemoveDirectAccount");
  }
  Response GetDirectAccount(const Request&, const std::string&) override {
    return NotImplemented("GetDirectAccount");
  }
  Response SetVerificationStatus(const Request&, const std::string&) override {
    return NotImplemented("SetVerificationStatus");
  }
  Response GetAccounts(const Request&, const PaginationAccountsParams&) override {
    return NotImplemented("GetAccounts");
  }
};

class UnimplementedCurrency final : public CurrencyControllerInterface {
 public:
  Response GetCurrencies(const Request&) override { return NotImplemented("GetCurrencies"); }
  Response PutCurrencies(const Request&) override { return NotImplemented("PutCurrencies"); }
};

class UnimplementedCart final : public CartControllerInterface {
 public:
  Response Remove(const Request&, const RemoveFromCartParams&) override {
    return NotImplemented("Remove");
  }
  Response Add(const Request&, const Add2cartParams&) override { return NotImplemented("Add"); }
  Response Pay(const Request&) override { return NotImplemented("Pay"); }
};

class UnimplementedWallet final : public WalletControllerInterface {
 public:
  Response ChangeCurrency(const Request&) override { return NotImplemented("ChangeCurrency"); }
  Response GetPaymentLink(const Request&) override { return NotImplemented("GetPaymentLink"); }
};

class UnimplementedHistory final : public HistoryControllerInterface {
 public:
  Response GetHistoryList(const Request&, const GetHistoryParams&) override {
    return NotImplemented("GetHistoryList");
  }
  Response CalculateLTV(const Request&) override { return NotImplemented("CalculateLTV"); }
  Response GetRecentTariffs(const Request&) override { return NotImplemented("GetRecentTariffs"); }
  Response SendReport(const Request&) override { return NotImplemented("SendReport"); }
};

}  // namespace

// Takes the struct by value, so the pointers that were checked are the ones moved into the API.
// The checks run in a fixed order and the first missing controller decides the message: with both
// currency and cart null, only currencyController is reported.
std::shared_ptr<API> API::New(Controllers controllers) {
  // The code relies on RefuseToBuild throwing, since nothing here returns after it; a null pointer
  // that got past would be dereferenced by the first operation forwarded to it.
  if (!controllers.account) core::RefuseToBuild("AccountController is nil on <New (API)>");
  if (!controllers.currency) core::RefuseToBuild("currencyController is nil on <New (API)>");
  if (!controllers.cart) core::RefuseToBuild("cartController is nil on <New (API)>");
  if (!controllers.wallet) core::RefuseToBuild("walletController is nil on <New (API)>");
  if (!controllers.history) core::RefuseToBuild("historyController is nil on <New (API)>");
  // The constructor is private, so std::make_shared could not call it; this new expression runs
  // inside a static member, which can.
  return std::shared_ptr<API>(new API(std::move(controllers)));
}

// Both arguments are passed on by reference and belong to the caller, so a controller must copy
// whatever it keeps beyond the call.
Response API::Add2cart(const Request& request, const Add2cartParams& params) {
  return controllers_.cart->Add(request, params);
}
Response API::AddAccount(const Request& request) {
  return controllers_.account->CreateAccount(request);
}
Response API::CalculateLTV(const Request& request) {
  return controllers_.history->CalculateLTV(request);
}
Response API::ChangeAccount(const Request& request) {
  return controllers_.account->UpdateAccountName(request);
}
Response API::ChangeCurrency(const Request& request) {
  return controllers_.wallet->ChangeCurrency(request);
}
Response API::DeleteAccount(const Request& request) {
  return controllers_.account->RemoveAccount(request);
}
Response API::DeleteDirectAccount(const Request& request, const std::string& user_id) {
  return controllers_.account->RemoveDirectAccount(request, user_id);
}
Response API::GetAccount(const Request& request) {
  return controllers_.account->GetAccount(request);
}
Response API::GetCurrencies(const Request& request) {
  return controllers_.currency->GetCurrencies(request);
}
Response API::GetDirectAccount(const Request& request, const std::string& user_id) {
  return controllers_.account->GetDirectAccount(request, user_id);
}
Response API::GetHistory(const Request& request, const GetHistoryParams& params) {
  return controllers_.history->GetHistoryList(request, params);
}
Response API::GetRecentTariffs(const Request& request) {
  return controllers_.history->GetRecentTariffs(request);
}
// Goes to GetAccounts, the listing call that takes paging parameters, and not to GetAccount, which
// gets the request alone.
Response API::PaginationAccounts(const Request& request, const PaginationAccountsParams& params) {
  return controllers_.account->GetAccounts(request, params);
}
Response API::PayCart(const Request& request) { return controllers_.cart->Pay(request); }
Response API::RemoveFromCart(const Request& request, const RemoveFromCartParams& params) {
  return controllers_.cart->Remove(request, params);
}
// Belongs to the wallet controller, where it is called GetPaymentLink, so a change in what this
// operation answers is made there.
Response API::RequestMoney(const Request& request) {
  return controllers_.wallet->GetPaymentLink(request);
}
Response API::SendReport(const Request& request) {
  return controllers_.history->SendReport(request);
}
Response API::SetAccountVerificationStatus(const Request& request, const std::string& user_id) {
  return controllers_.account->SetVerificationStatus(request, user_id);
}
Response API::UpdateCurrencies(const Request& request) {
  return controllers_.currency->PutCurrencies(request);
}

// Returns the interface type that Controllers stores, so swapping in another implementation
// changes only the expression that fills that field.
std::shared_ptr<AccountControllerInterface> UnimplementedAccountController() {
  return std::make_shared<UnimplementedAccount>();
}
std::shared_ptr<CurrencyControllerInterface> UnimplementedCurrencyController() {
  return std::make_shared<UnimplementedCurrency>();
}
std::shared_ptr<CartControllerInterface> UnimplementedCartController() {
  return std::make_shared<UnimplementedCart>();
}
std::shared_ptr<WalletControllerInterface> UnimplementedWalletController() {
  return std::make_shared<UnimplementedWallet>();
}
std::shared_ptr<HistoryControllerInterface> UnimplementedHistoryController() {
  return std::make_shared<UnimplementedHistory>();
}

}  // namespace customer::http
