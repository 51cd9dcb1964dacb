#include "peers/auth_client.h"

#include <stdexcept>

#include "core/refuse.h"
#include "peers/detail/lookup.h"

namespace customer::peers {

AuthClient::AuthClient(core::LoggerPtr logger, const config::AuthMicroserviceURL* urls)
    : logger_(std::move(logger)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <NewAuthClient>");
  if (urls == nullptr) core::RefuseToBuild("urls is nil on <NewAuthClient>");
  urls_ = *urls;
}

core::Result<models::User> AuthClient::GetUser(const core::Context& ctx,
                                               const std::string& user_id) const {
  static constexpr detail::LookupNames kNames{"GetUser", "AuthClient", "get user"};
  return detail::LookUp<models::User>(*logger_, kNames, ctx, urls_.User, user_id);
}

std::shared_ptr<AuthClient> NewAuthClient(core::LoggerPtr logger,
                                          const config::AuthMicroserviceURL* urls) {
  return std::make_shared<AuthClient>(std::move(logger), urls);
}

}  // namespace customer::peers
