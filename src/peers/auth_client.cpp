/*
 * Looks up a user through the auth service, handing the request to the shared LookUp helper with
 * this client's settings and names. The factory returns the client behind the AuthClient
 * interface.
 */
#include "peers/auth_client.h"

#include <stdexcept>

#include "core/refuse.h"
#include "peers/lookup.h"

namespace customer::peers {

HTTPAuthClient::HTTPAuthClient(core::LoggerPtr logger, AuthClientSettings settings)
    : logger_(std::move(logger)), settings_(std::move(settings)) {
  // Tests the member, because the parameter has already been moved from. GetUser dereferences the
  // logger without a check and relies on this one.
  if (!logger_) core::RefuseToBuild("logger is nil on <NewAuthClient>");
}

core::Result<models::User> HTTPAuthClient::GetUser(const core::Context& ctx,
                                                   const std::string& user_id) const {
  static constexpr detail::LookupNames kNames{"GetUser", "AuthClient", "get user"};
  return detail::LookUp<models::User>(*logger_, settings_.Metrics, kNames, ctx, settings_.User,
                                      user_id);
}

std::shared_ptr<AuthClient> NewAuthClient(core::LoggerPtr logger, AuthClientSettings settings) {
  return std::make_shared<HTTPAuthClient>(std::move(logger), std::move(settings));
}

}  // namespace customer::peers
