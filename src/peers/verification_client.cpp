#include "peers/verification_client.h"

#include <stdexcept>

#include "core/refuse.h"
#include "peers/detail/lookup.h"

namespace customer::peers {

VerificationClient::VerificationClient(core::LoggerPtr logger,
                                       const config::VerificationMicroserviceURL* urls)
    : logger_(std::move(logger)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <NewVerificationClient>");
  if (urls == nullptr) core::RefuseToBuild("urls is nil on <NewVerificationClient>");
  urls_ = *urls;
}

core::Result<models::Verification> VerificationClient::GetVerification(
    const core::Context& ctx, const std::string& user_id) const {
  static constexpr detail::LookupNames kNames{"GetVerification", "VerificationClient",
                                              "get verification"};
  return detail::LookUp<models::Verification>(*logger_, kNames, ctx, urls_.Verification, user_id);
}

std::shared_ptr<VerificationClient> NewVerificationClient(
    core::LoggerPtr logger, const config::VerificationMicroserviceURL* urls) {
  return std::make_shared<VerificationClient>(std::move(logger), urls);
}

}  // namespace customer::peers
