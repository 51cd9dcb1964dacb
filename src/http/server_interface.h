#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_to.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "http/request.h"
#include "http/response.h"

namespace customer::http {

// Query parameters of GET /accounts. Both are always present after validation (the
// document's defaults 1 and 100 fill them in); they stay optional because a caller that
// skips validation may leave them out.
struct PaginationAccountsParams {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
};

// Query parameters of GET /history. "accountID" is not declared in the document and
// reaches the controller untested.
struct GetHistoryParams {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> type;
  std::optional<std::string> account_id;
};

struct Add2cartParams {
  std::string id;
};

struct RemoveFromCartParams {
  std::string id;
};

// Body of POST /history/ltv, bound by its controller.
struct CalculateLTVJSONBody {
  std::int64_t from = 0;
  std::int64_t to = 0;
};
CalculateLTVJSONBody tag_invoke(boost::json::value_to_tag<CalculateLTVJSONBody>,
                                const boost::json::value& value);

// One operation per REST route; the route wrappers call these after binding path and query
// parameters. The request carries the identity of secured routes and the (unbound) body.
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;

  virtual Response Add2cart(const Request& request, const Add2cartParams& params) = 0;
  virtual Response AddAccount(const Request& request) = 0;
  virtual Response CalculateLTV(const Request& request) = 0;
  virtual Response ChangeAccount(const Request& request) = 0;
  virtual Response ChangeCurrency(const Request& request) = 0;
  virtual Response DeleteAccount(const Request& request) = 0;
  virtual Response DeleteDirectAccount(const Request& request, const std::string& user_id) = 0;
  virtual Response GetAccount(const Request& request) = 0;
  virtual Response GetCurrencies(const Request& request) = 0;
  virtual Response GetDirectAccount(const Request& request, const std::string& user_id) = 0;
  virtual Response GetHistory(const Request& request, const GetHistoryParams& params) = 0;
  virtual Response GetRecentTariffs(const Request& request) = 0;
  virtual Response PaginationAccounts(const Request& request,
                                      const PaginationAccountsParams& params) = 0;
  virtual Response PayCart(const Request& request) = 0;
  virtual Response RemoveFromCart(const Request& request, const RemoveFromCartParams& params) = 0;
  virtual Response RequestMoney(const Request& request) = 0;
  virtual Response SendReport(const Request& request) = 0;
  virtual Response SetAccountVerificationStatus(const Request& request,
                                                const std::string& user_id) = 0;
  virtual Response UpdateCurrencies(const Request& request) = 0;
};

}  // namespace customer::http
