/*
 * Serves the account routes by checking the caller, reading the input and passing it to the
 * account service. Routes for one's own account take the user id from CallerID; the others first
 * pass RequireManager and, except for the list, take the id from the path. Both checks hand back a
 * finished response on refusal, which is returned unchanged. Service results become JSON with
 * status 200 or an error response.
 */
#include "api/rest/account_controller.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "api/rest/caller_checks.h"
#include "core/refuse.h"
#include "http/bind.h"

namespace customer::api::rest {
namespace {

// T needs a Boost.JSON conversion that value_from can find; without one this does not compile.
template <typename T>
http::Response OK(const T& record) {
  return http::Response::JSON(200, boost::json::value_from(record));
}

// A missing parameter gives an empty id, which is passed on to the service as it is.
std::string PathUserID(const http::Request& request) {
  return std::string(request.PathParam("userId").value_or(""));
}

// The shared ending of the methods that return one account, so they need not treat a service error
// separately.
http::Response Answer(const core::Result<models::Account>& account) {
  if (!account) return http::Response::Error(account.error());
  return OK(*account);
}

}  // namespace

// Boost.JSON finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SetAccountStatus.
SetAccountStatus tag_invoke(const boost::json::value_to_tag<SetAccountStatus>&,
                            const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) throw std::invalid_argument("status body is not an object");
  SetAccountStatus body;
  const auto* status = object->if_contains("status");
  // An absent status and a null one are treated alike: {} and {"status":null} both leave Status
  // empty, while {"status":5} throws below.
  if (status == nullptr || status->is_null()) return body;
  if (!status->is_string()) throw std::invalid_argument("\"status\" is not a string");
  body.Status = std::string(status->get_string());
  return body;
}

AccountController::AccountController(core::LoggerPtr logger,
                                     std::shared_ptr<const domain::account::AccountService> service)
    : logger_(std::move(logger)), service_(std::move(service)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <New (account controller)>");
  if (!service_) core::RefuseToBuild("account service is nil on <New (account controller)>");
}

http::Response AccountController::GetAccount(const http::Request& request) {
  auto user_id = CallerID(*logger_, request, "GetAccount", "AccountController");
  // The error side already holds the complete response, so it needs no conversion.
  if (!user_id) return user_id.error();
  return Answer(service_->GetAccountByUserID(request.Context(), *user_id));
}

// Takes nothing from the body: the account is created for the caller's id alone.
http::Response AccountController::CreateAccount(const http::Request& request) {
  auto user_id = CallerID(*logger_, request, "CreateAccount", "AccountController");
  if (!user_id) return user_id.error();
  return Answer(service_->CreateAccountByUserID(request.Context(), *user_id));
}

http::Response AccountController::UpdateAccountName(const http::Request& request) {
  auto user_id = CallerID(*logger_, request, "UpdateAccountName", "AccountController");
  // Comes before the body is read, so a caller without an id is refused whatever was sent.
  if (!user_id) return user_id.error();

  auto name = http::Bind<models::Name>(request);
  if (!name) {
    logger_->Error("failed to bind json request on <UpdateAccountName> of <AccountController>",
                   {core::ErrorField(name.error().Text())});
    return http::Response::Error(core::Error::New(
        fmt::format("failed to bind json: {}", name.error().Text()), core::ErrInternalError));
  }

  auto account = service_->UpdateAccountName(request.Context(), *user_id, *name);
  // Only logs; the flow goes on to Answer, which turns the same error into the response.
  if (!account) {
    logger_->Error("failed to update account name on <UpdateAccountName> of <AccountController>",
                   {core::ErrorField(account.error())});
  }
  return Answer(account);
}

http::Response AccountController::RemoveAccount(const http::Request& request) {
  auto user_id = CallerID(*logger_, request, "RemoveAccount", "AccountController");
  if (!user_id) return user_id.error();
  return Answer(service_->RemoveAccount(request.Context(), *user_id));
}

http::Response AccountController::GetDirectAccount(const http::Request& request) {
  // An engaged optional means refusal. This has to stay the first step, since nothing after it
  // checks the caller's rights again.
  if (auto denied = RequireManager(*logger_, request, "GetDirectAccount", "AccountController"))
    return *denied;
  return Answer(service_->GetAccountByUserID(request.Context(), PathUserID(request)));
}

http::Response AccountController::SetVerificationStatus(const http::Request& request) {
  if (auto denied = RequireManager(*logger_, request, "SetVerificationStatus", "AccountController"))
    return *denied;
  // Read before the body so that the log entry for a missing status can name the user.
  const std::string user_id = PathUserID(request);

  auto body = http::Bind<SetAccountStatus>(request);
  if (!body) {
    logger_->Error("failed to bind json request on <SetVerificationStatus> of <AccountController>",
                   {core::ErrorField(body.error().Text())});
    return http::Response::Error(core::Error::New(
        fmt::format("failed to bind json: {}", body.error().Text()), core::ErrInternalError));
  }
  // Without a status the store would be given an empty one, which no reader understands.
  if (!body->Status) {
    logger_->Error("status is missing on <SetVerificationStatus> of <AccountController>",
                   {core::Field{"userID", boost::json::value(user_id)}});
    return http::Response::Error(
        core::Error::New("failed to set status: status is required", core::ErrInvalidArgs));
  }

  // Status may be dereferenced because a body without one has returned above.
  auto account = service_->SetVerificationStatus(request.Context(), user_id, *body->Status);
  if (!account) {
    logger_->Error("failed set status on <SetVerificationStatus> of <AccountController>",
                   {core::ErrorField(account.error())});
  }
  return Answer(account);
}

http::Response AccountController::RemoveDirectAccount(const http::Request& request) {
  if (auto denied = RequireManager(*logger_, request, "RemoveDirectAccount", "AccountController"))
    return *denied;
  // The same service call as in RemoveAccount; only the source of the id differs, here the path
  // instead of the caller.
  return Answer(service_->RemoveAccount(request.Context(), PathUserID(request)));
}

http::Response AccountController::GetAccounts(const http::Request& request) {
  if (auto denied = RequireManager(*logger_, request, "GetAccounts", "AccountController"))
    return *denied;
  auto page = service_->GetAccountsList(request.Context(), http::PaginationOf(request));
  // Handled here and not through Answer, which accepts only the result for a single account.
  if (!page) return http::Response::Error(page.error());
  return OK(*page);
}

}  // namespace customer::api::rest
