/*
 * Answers two kinds of request: a GET lists what a named peer's recorder holds, and a POST has the
 * payment peer report a payment through its callbacks. The recorders and the payment peer are
 * shared with the code that passed them in, so a listing shows what was recorded up to that
 * moment.
 */
#include "control_peer.h"

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <charconv>

namespace customer::sandbox {

namespace http = boost::beast::http;

ControlPeer::ControlPeer(std::map<std::string, std::shared_ptr<Recorder>> recorders,
                         std::shared_ptr<PaymentPeer> payment)
    : recorders_(recorders.begin(), recorders.end()), payment_(std::move(payment)) {}

Response ControlPeer::Handle(const Request& request) const {
  if (request.method() == http::verb::get) {
    const std::string peer = ResourceID(request, "/received");
    const auto found = recorders_.find(peer);
    if (found == recorders_.end()) return ErrorResponse(request, 404, "no such peer");
    return JSONResponse(request, 200, boost::json::serialize(found->second->List()));
  }
  auto target = boost::urls::parse_origin_form(request.target());
  if (request.method() != http::verb::post || !target || target->path() != "/payment/report") {
    return RouteNotFound(request);
  }
  if (!payment_) return ErrorResponse(request, 404, "the payment gateway is not served");
  std::string outcome = "success";
  // A negative index asks Report for the latest payment. Only this default can be negative, since
  // a client's own "-1" is refused below.
  std::int64_t index = -1;
  for (const auto& param : target->params()) {
    if (param.key == "outcome") {
      outcome = param.value;
    } else if (param.key == "index") {
      const auto [end, error] =
          std::from_chars(param.value.data(), param.value.data() + param.value.size(), index);
      // The end test refuses trailing text: "3x" parses as 3 but stops before the x.
      if (error != std::errc() || end != param.value.data() + param.value.size() || index < 0) {
        return ErrorResponse(request, 400, "index must be a non-negative integer");
      }
    }
  }
  if (outcome != "success" && outcome != "failure") {
    return ErrorResponse(request, 400, "outcome must be success or failure");
  }
  auto report = payment_->Report(index, outcome);
  // An "error" key means no payment was found to report. Failed deliveries still give 200, with
  // their status in the body.
  const unsigned status = report.contains("error") ? 404 : 200;
  return JSONResponse(request, status, boost::json::serialize(report));
}

}  // namespace customer::sandbox
