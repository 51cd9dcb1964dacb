/*
 * Converts an amount with one GET to the conversion service and turns the answer into a Result.
 * Translate packs the request into query parameters, lets Get fetch and decode the body, records
 * the outcome and time, and then sorts what came back into no usable answer, an error answer or
 * the amount. The tag_invoke overloads are the hooks by which Boost.JSON decodes the two bodies:
 * the integer form on success, the text form on an error.
 */
#include "peers/currency_client.h"

#include <boost/json.hpp>

#include "core/refuse.h"
#include "models/json_read.h"
#include "peers/detail/call_metrics.h"
#include "peers/request.h"

namespace customer::peers {
namespace {

// Both answer shapes share this one reader; V alone decides whether "message" is read as an amount
// or as a reason.
template <typename V>
CurrencyClientResponse<V> ReadResponse(const boost::json::value& in) {
  const auto& object = models::detail::AsObject(in, "conversion answer");
  CurrencyClientResponse<V> response;
  models::detail::Read(object, "success", response.Success);
  models::detail::Read(object, "message", response.Message);
  return response;
}

}  // namespace

CurrencyClientResponse<std::int64_t> tag_invoke(
    boost::json::value_to_tag<CurrencyClientResponse<std::int64_t>>, const boost::json::value& in) {
  return ReadResponse<std::int64_t>(in);
}

CurrencyClientResponse<std::string> tag_invoke(
    boost::json::value_to_tag<CurrencyClientResponse<std::string>>, const boost::json::value& in) {
  return ReadResponse<std::string>(in);
}

HTTPCurrencyClient::HTTPCurrencyClient(core::LoggerPtr logger, CurrencyClientSettings settings)
    : logger_(std::move(logger)), settings_(std::move(settings)) {
  // The member is tested, since the parameter has already been moved from.
  if (!logger_) core::RefuseToBuild("logger is nil on <NewCurrencyClient>");
}

core::Result<std::int64_t> HTTPCurrencyClient::Translate(const core::Context& ctx,
                                                         const TranslateCurrency& request) const {
  RequestSettings settings;
  settings.URL = settings_.TranslateURL;
  settings.Headers.emplace("Content-Type", "application/json");
  // The amount travels as a plain integer in minor units: Money 1050 from USD to EUR gives
  // currencyFrom=USD, currencyTo=EUR and value=1050.
  settings.QueryParams = {{"currencyFrom", request.From},
                          {"currencyTo", request.To},
                          {"value", std::to_string(request.Money)}};
  const auto fields = [&request](core::Field error) {
    return core::Logger::Fields{std::move(error),
                                {"from", boost::json::value(request.From)},
                                {"to", boost::json::value(request.To)},
                                {"money", boost::json::value(request.Money)}};
  };

  const auto started = std::chrono::steady_clock::now();
  auto response =
      Get<CurrencyClientResponse<std::int64_t>, CurrencyClientResponse<std::string>>(ctx, settings);
  // Recorded ahead of the early returns, so that failed calls are counted and timed as well as
  // successful ones.
  settings_.Metrics.Observe(detail::HTTPOutcome(ctx, response),
                            std::chrono::steady_clock::now() - started);
  if (!response) {
    logger_->Error("failed to request on <Translate> of <CurrencyClient>",
                   fields(core::ErrorField(response.error())));
    return core::Fail(core::Error::New("failed to request on <Translate> of <CurrencyClient>",
                                       response.error(), core::ErrInternalError));
  }
  // The peer did answer here, so its status picks the error kind, while a call without a usable
  // answer is ErrInternalError.
  if (response->Error) {
    const std::string& message = response->Error->Message;
    logger_->Error("failed translate currency on <Translate> of <CurrencyClient>",
                   fields(core::ErrorField(message)));
    return core::Fail("failed translate currency on <Translate> of <CurrencyClient>: " + message,
                      core::KindOfPeerStatus(response->StatusCode));
  }
  // Relies on Get filling Body whenever it returns a response without Error.
  return response->Body->Message;
}

std::shared_ptr<CurrencyClient> NewCurrencyClient(core::LoggerPtr logger,
                                                  CurrencyClientSettings settings) {
  return std::make_shared<HTTPCurrencyClient>(std::move(logger), std::move(settings));
}

}  // namespace customer::peers
