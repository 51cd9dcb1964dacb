/*
 * Looks up one user's verification over HTTP by handing the base URL, the user id, the metrics and
 * the names for error texts to the shared LookUp helper, which produces the result returned
 * unchanged.
 */
#include "peers/verification_client.h"

#include <stdexcept>

#include "core/refuse.h"
#include "peers/lookup.h"

namespace customer::peers {

HTTPVerificationClient::HTTPVerificationClient(core::LoggerPtr logger,
                                               VerificationClientSettings settings)
    : logger_(std::move(logger)), settings_(std::move(settings)) {
  // The check reads the member because the parameter was moved into it.
  if (!logger_) core::RefuseToBuild("logger is nil on <NewVerificationClient>");
}

core::Result<models::Verification> HTTPVerificationClient::GetVerification(
    const core::Context& ctx, const std::string& user_id) const {
  // Unlike the tariff lookup, no name for the id field is given, and no extra header is passed
  // below.
  static constexpr detail::LookupNames kNames{"GetVerification", "VerificationClient",
                                              "get verification"};
  return detail::LookUp<models::Verification>(*logger_, settings_.Metrics, kNames, ctx,
                                              settings_.Verification, user_id);
}

std::shared_ptr<VerificationClient> NewVerificationClient(core::LoggerPtr logger,
                                                          VerificationClientSettings settings) {
  return std::make_shared<HTTPVerificationClient>(std::move(logger), std::move(settings));
}

}  // namespace customer::peers
