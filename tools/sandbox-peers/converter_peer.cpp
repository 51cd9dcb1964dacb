/*
 * Converts an amount between two currencies through their rates in a common unit. A request is
 * recorded, matched against the one path, and then its two codes and its value are checked in that
 * order, so the first bad parameter decides the message. Integer arithmetic is used throughout.
 */
#include "converter_peer.h"

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <charconv>
#include <limits>

namespace customer::sandbox {

namespace {

// "message" holds a number on success and a text on refusal, hence the general JSON value.
Response Answer(const Request& request, unsigned status, bool success, boost::json::value message) {
  return JSONResponse(request, status,
                      boost::json::serialize(boost::json::object{{"success", success},
                                                                 {"message", std::move(message)}}));
}

Response Refuse(const Request& request, std::string message) {
  return Answer(request, 400, false, boost::json::value(std::move(message)));
}

}  // namespace

ConverterPeer::ConverterPeer(std::map<std::string, std::int64_t> rates,
                             std::shared_ptr<Recorder> recorder)
    : rates_(rates.begin(), rates.end()), recorder_(std::move(recorder)) {}

Response ConverterPeer::Handle(const Request& request) const {
  recorder_->Add(boost::json::object{{"method", std::string(request.method_string())},
                                     {"target", std::string(request.target())},
                                     {"traceparent", std::string(request["traceparent"])}});
  auto target = boost::urls::parse_origin_form(request.target());
  if (request.method() != boost::beast::http::verb::get || !target ||
      target->path() != BasePath()) {
    return RouteNotFound(request);
  }
  // A parameter given twice keeps its last value.
  std::map<std::string, std::string, std::less<>> params;
  for (const auto& param : target->params()) params[param.key] = param.value;
  // Gives no value both for a missing parameter and for a code without a rate, so the two cases
  // share one refusal.
  const auto rate = [&](std::string_view key) -> std::optional<std::int64_t> {
    const auto param = params.find(key);
    if (param == params.end()) return std::nullopt;
    const auto found = rates_.find(param->second);
    if (found == rates_.end()) return std::nullopt;
    return found->second;
  };
  const auto from = rate("currencyFrom");
  // Indexing the map adds an empty entry when the parameter is missing, so the message then reads:
  // unknown currency "".
  if (!from) return Refuse(request, "unknown currency \"" + params["currencyFrom"] + "\"");
  const auto to = rate("currencyTo");
  if (!to) return Refuse(request, "unknown currency \"" + params["currencyTo"] + "\"");
  const std::string& text = params["value"];
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses a missing value, trailing text such as "12.5", which stops at the point, and numbers
  // beyond 64 bits.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return Refuse(request, "value \"" + text + "\" is not an integer");
  }
  // The product of two 64-bit numbers fits in 128 bits, so only the quotient needs a range check.
  // Multiplying first keeps precision: 250 at rates 1 and 100 gives 250 / 100 = 2, while dividing
  // the rates first would give 0.
  const __int128 result = static_cast<__int128>(value) * *from / *to;
  if (result > std::numeric_limits<std::int64_t>::max() ||
      result < std::numeric_limits<std::int64_t>::min()) {
    return Refuse(request, "converted value is out of range");
  }
  return Answer(request, 200, true, boost::json::value(static_cast<std::int64_t>(result)));
}

}  // namespace customer::sandbox
