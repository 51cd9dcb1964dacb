/*
 * Reads and replaces the platform's list of currency codes. Reading goes straight to the service
 * without asking who calls. Replacing checks the role, binds the body and stores the list, in that
 * order, and a step that fails returns its answer before the next begins, so the body of a refused
 * caller is not even parsed.
 */
#include "api/rest/currency_controller.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "api/rest/caller_checks.h"
#include "core/refuse.h"
#include "http/bind.h"

namespace customer::api::rest {
namespace {

// Shared by both routes, so a write answers in the same shape as a read: the codes EUR and USD
// give ["EUR","USD"], and no codes give [] rather than null.
http::Response Codes(const std::vector<std::string>& codes) {
  return http::Response::JSON(200, boost::json::value_from(codes));
}

}  // namespace

CurrencyController::CurrencyController(
    core::LoggerPtr logger, std::shared_ptr<const domain::currency::CurrencyService> service)
    : logger_(std::move(logger)), service_(std::move(service)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <New (currency controller)>");
  if (!service_) core::RefuseToBuild("currency service is nil on <New (currency controller)>");
}

http::Response CurrencyController::GetCurrencies(const http::Request& request) {
  auto codes = service_->GetCurrencies(request.Context());
  if (!codes) {
    logger_->Error("failed to get currencies on <GetCurrencies> of <CurrencyController>",
                   {core::ErrorField(codes.error())});
    return http::Response::Error(codes.error());
  }
  return Codes(*codes);
}

http::Response CurrencyController::PutCurrencies(const http::Request& request) {
  // The list is platform-wide: replacing it is a back-office act, not a customer's.
  if (auto denied = RequireManager(*logger_, request, "PutCurrencies", "CurrencyController")) {
    return *denied;
  }
  // A missing body binds to an empty list, so the stored value is an empty array.
  auto codes = http::Bind<std::vector<std::string>>(request);
  // A bind error is wrapped in a new ErrInvalidArgs error, while errors of the service are
  // answered as they come.
  if (!codes) {
    logger_->Error("failed to parse body on <PutCurrencies> of <CurrencyController>",
                   {core::ErrorField(codes.error().Text())});
    return http::Response::Error(core::Error::New(
        fmt::format("failed to parse body: {}", codes.error().Text()), core::ErrInvalidArgs));
  }

  // The list is moved into the service, so codes must not be read below; the answer is built from
  // what the service returns.
  auto stored = service_->PutCurrencies(request.Context(), std::move(*codes));
  if (!stored) {
    logger_->Error("failed to put currencies on <PutCurrencies> of <CurrencyController>",
                   {core::ErrorField(stored.error())});
    return http::Response::Error(stored.error());
  }
  return Codes(*stored);
}

}  // namespace customer::api::rest
