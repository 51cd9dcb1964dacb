#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_to.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "domain/account/account_service.h"
#include "http/request.h"
#include "http/response.h"
#include "models/account.h"
#include "models/pagination.h"

namespace customer::api::rest {

// The body of PATCH /account/{userId}. The status stays absent when the body has none, so a
// request without one can be refused instead of storing an empty status.
struct SetAccountStatus {
  std::optional<models::AccountStatus> Status;  // "status"
};
SetAccountStatus tag_invoke(const boost::json::value_to_tag<SetAccountStatus>&,
                            const boost::json::value& value);

// REST routes of the accounts. The caller's own account is found through the user id of the
// token; the routes naming a user in the path and the account list are for managers only.
// The user named in the path is the request's decoded "userId" path parameter.
class AccountController final {
 public:
  // Refuses to build (std::invalid_argument) without a logger or a service, in that order.
  AccountController(core::LoggerPtr logger,
                    std::shared_ptr<const domain::account::AccountService> service);

  http::Response GetAccount(const http::Request& request);
  http::Response CreateAccount(const http::Request& request);
  http::Response UpdateAccountName(const http::Request& request);
  http::Response RemoveAccount(const http::Request& request);
  http::Response GetDirectAccount(const http::Request& request);
  http::Response SetVerificationStatus(const http::Request& request);
  http::Response RemoveDirectAccount(const http::Request& request);
  // The page comes from the "page" and "limit" query parameters (see http::PaginationOf).
  http::Response GetAccounts(const http::Request& request);

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<const domain::account::AccountService> service_;
};

}  // namespace customer::api::rest
