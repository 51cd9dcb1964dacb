#include "http/routes.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>

#include "http/detail/path.h"

namespace customer::http {
namespace {

std::unexpected<HTTPError> InvalidFormat(std::string_view name, std::string_view reason) {
  return std::unexpected(
      HTTPError{400, fmt::format("Invalid format for parameter {}: {}", name, reason), {}});
}

std::expected<std::string, HTTPError> BindPathParameter(const Request& request,
                                                        std::string_view name) {
  const auto raw = request.PathParam(name);
  if (!raw) return InvalidFormat(name, fmt::format("path parameter '{}' is missing", name));
  auto decoded = detail::PercentDecode(*raw);
  if (!decoded) return InvalidFormat(name, decoded.error());
  return std::move(*decoded);
}

template <typename T>
std::expected<T, std::string> ConvertValue(std::string_view text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(text);
  } else {
    T number{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return std::unexpected(fmt::format("value \"{}\" is not a valid integer", text));
    }
    return number;
  }
}

// A form-style query parameter holding a single value. An exploded parameter must appear
// at most once; a non-exploded one must appear at most once and hold no comma-separated list.
template <typename T>
std::expected<std::optional<T>, HTTPError> BindQueryParameter(const Request& request,
                                                              std::string_view name, bool explode,
                                                              bool required) {
  const auto values = request.QueryValues(name);
  if (values.empty()) {
    if (required) return InvalidFormat(name, fmt::format("query parameter '{}' is required", name));
    return std::optional<T>();
  }
  if (values.size() > 1) {
    return InvalidFormat(name,
                         fmt::format("multiple values for single value parameter '{}'", name));
  }
  if (!explode && values.front().find(',') != std::string_view::npos) {
    return InvalidFormat(name,
                         fmt::format("multiple values for single value parameter '{}'", name));
  }
  auto converted = ConvertValue<T>(values.front());
  if (!converted) return InvalidFormat(name, converted.error());
  return std::optional<T>(std::move(*converted));
}

// Secured routes record the scopes the document asks for (none, for every route).
void SetBearerScopes(Request& request) {
  if (auto& identity = request.MutableIdentity()) identity->scopes.clear();
}

}  // namespace

HandlerResult ServerInterfaceWrapper::DeleteAccount(Request& request) {
  SetBearerScopes(request);
  return handler_->DeleteAccount(request);
}

HandlerResult ServerInterfaceWrapper::GetAccount(Request& request) {
  SetBearerScopes(request);
  return handler_->GetAccount(request);
}

HandlerResult ServerInterfaceWrapper::ChangeAccount(Request& request) {
  SetBearerScopes(request);
  return handler_->ChangeAccount(request);
}

HandlerResult ServerInterfaceWrapper::AddAccount(Request& request) {
  SetBearerScopes(request);
  return handler_->AddAccount(request);
}

HandlerResult ServerInterfaceWrapper::DeleteDirectAccount(Request& request) {
  auto user_id = BindPathParameter(request, "userId");
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  SetBearerScopes(request);
  return handler_->DeleteDirectAccount(request, *user_id);
}

HandlerResult ServerInterfaceWrapper::GetDirectAccount(Request& request) {
  auto user_id = BindPathParameter(request, "userId");
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  SetBearerScopes(request);
  return handler_->GetDirectAccount(request, *user_id);
}

HandlerResult ServerInterfaceWrapper::SetAccountVerificationStatus(Request& request) {
  auto user_id = BindPathParameter(request, "userId");
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  SetBearerScopes(request);
  return handler_->SetAccountVerificationStatus(request, *user_id);
}

HandlerResult ServerInterfaceWrapper::PaginationAccounts(Request& request) {
  SetBearerScopes(request);
  PaginationAccountsParams params;
  auto page = BindQueryParameter<std::int64_t>(request, "page", false, false);
  if (!page) return std::unexpected(std::move(page.error()));
  params.page = *page;
  auto limit = BindQueryParameter<std::int64_t>(request, "limit", false, false);
  if (!limit) return std::unexpected(std::move(limit.error()));
  params.limit = *limit;
  return handler_->PaginationAccounts(request, params);
}

HandlerResult ServerInterfaceWrapper::RemoveFromCart(Request& request) {
  SetBearerScopes(request);
  auto id = BindQueryParameter<std::string>(request, "id", true, true);
  if (!id) return std::unexpected(std::move(id.error()));
  return handler_->RemoveFromCart(request, RemoveFromCartParams{std::move(**id)});
}

HandlerResult ServerInterfaceWrapper::Add2cart(Request& request) {
  SetBearerScopes(request);
  auto id = BindQueryParameter<std::string>(request, "id", true, true);
  if (!id) return std::unexpected(std::move(id.error()));
  return handler_->Add2cart(request, Add2cartParams{std::move(**id)});
}

HandlerResult ServerInterfaceWrapper::PayCart(Request& request) {
  SetBearerScopes(request);
  return handler_->PayCart(request);
}

HandlerResult ServerInterfaceWrapper::GetCurrencies(Request& request) {
  return handler_->GetCurrencies(request);
}

HandlerResult ServerInterfaceWrapper::UpdateCurrencies(Request& request) {
  SetBearerScopes(request);
  return handler_->UpdateCurrencies(request);
}

HandlerResult ServerInterfaceWrapper::GetHistory(Request& request) {
  SetBearerScopes(request);
  GetHistoryParams params;
  auto page = BindQueryParameter<std::int64_t>(request, "page", false, false);
  if (!page) return std::unexpected(std::move(page.error()));
  params.page = *page;
  auto limit = BindQueryParameter<std::int64_t>(request, "limit", false, false);
  if (!limit) return std::unexpected(std::move(limit.error()));
  params.limit = *limit;
  auto type = BindQueryParameter<std::string>(request, "type", false, false);
  if (!type) return std::unexpected(std::move(type.error()));
  params.type = std::move(*type);
  auto account_id = BindQueryParameter<std::string>(request, "accountID", false, false);
  if (!account_id) return std::unexpected(std::move(account_id.error()));
  params.account_id = std::move(*account_id);
  return handler_->GetHistory(request, params);
}

HandlerResult ServerInterfaceWrapper::CalculateLTV(Request& request) {
  SetBearerScopes(request);
  return handler_->CalculateLTV(request);
}

HandlerResult ServerInterfaceWrapper::GetRecentTariffs(Request& request) {
  SetBearerScopes(request);
  return handler_->GetRecentTariffs(request);
}

HandlerResult ServerInterfaceWrapper::SendReport(Request& request) {
  SetBearerScopes(request);
  return handler_->SendReport(request);
}

HandlerResult ServerInterfaceWrapper::ChangeCurrency(Request& request) {
  SetBearerScopes(request);
  return handler_->ChangeCurrency(request);
}

HandlerResult ServerInterfaceWrapper::RequestMoney(Request& request) {
  SetBearerScopes(request);
  return handler_->RequestMoney(request);
}

void RegisterHandlersWithBaseURL(Router& router, std::shared_ptr<ServerInterface> handler,
                                 std::string_view base_url) {
  auto wrapper = std::make_shared<ServerInterfaceWrapper>(std::move(handler));
  using Method = HandlerResult (ServerInterfaceWrapper::*)(Request&);
  const auto add = [&](const char* method, std::string_view path, Method operation) {
    router.Add(method, fmt::format("{}{}", base_url, path),
               [wrapper, operation](Request& request) { return ((*wrapper).*operation)(request); });
  };
  add("DELETE", "/account", &ServerInterfaceWrapper::DeleteAccount);
  add("GET", "/account", &ServerInterfaceWrapper::GetAccount);
  add("PATCH", "/account", &ServerInterfaceWrapper::ChangeAccount);
  add("POST", "/account", &ServerInterfaceWrapper::AddAccount);
  add("DELETE", "/account/:userId", &ServerInterfaceWrapper::DeleteDirectAccount);
  add("GET", "/account/:userId", &ServerInterfaceWrapper::GetDirectAccount);
  add("PATCH", "/account/:userId", &ServerInterfaceWrapper::SetAccountVerificationStatus);
  add("GET", "/accounts", &ServerInterfaceWrapper::PaginationAccounts);
  add("DELETE", "/cart", &ServerInterfaceWrapper::RemoveFromCart);
  add("PATCH", "/cart", &ServerInterfaceWrapper::Add2cart);
  add("POST", "/cart/pay", &ServerInterfaceWrapper::PayCart);
  add("GET", "/currencies", &ServerInterfaceWrapper::GetCurrencies);
  add("PUT", "/currencies", &ServerInterfaceWrapper::UpdateCurrencies);
  add("GET", "/history", &ServerInterfaceWrapper::GetHistory);
  add("POST", "/history/ltv", &ServerInterfaceWrapper::CalculateLTV);
  add("GET", "/recent", &ServerInterfaceWrapper::GetRecentTariffs);
  add("POST", "/sendReport", &ServerInterfaceWrapper::SendReport);
  add("PATCH", "/wallet", &ServerInterfaceWrapper::ChangeCurrency);
  add("POST", "/wallet", &ServerInterfaceWrapper::RequestMoney);
}

}  // namespace customer::http
