/*
 * Keeps the seeded tariffs as ready JSON text and answers a lookup by id. A request goes through a
 * fixed order: it is recorded, then checked for its route, for a token and last for a known id.
 */
#include "catalogue_peer.h"

#include <boost/json.hpp>

namespace customer::sandbox {

namespace http = boost::beast::http;

CataloguePeer::CataloguePeer(const std::map<std::string, boost::json::object>& tariffs,
                             std::shared_ptr<Recorder> recorder)
    : recorder_(std::move(recorder)) {
  for (const auto& [id, tariff] : tariffs) tariffs_.emplace(id, boost::json::serialize(tariff));
}

Response CataloguePeer::Handle(const Request& request) const {
  const std::string authorization(request[http::field::authorization]);
  // Recorded before any check, so refused requests are listed too.
  recorder_->Add(boost::json::object{{"method", std::string(request.method_string())},
                                     {"target", std::string(request.target())},
                                     {"authorization", authorization},
                                     {"traceparent", std::string(request["traceparent"])}});
  const std::string id = ResourceID(request, BasePath());
  if (request.method() != http::verb::get || id.empty()) return RouteNotFound(request);
  constexpr std::string_view kBearer = "Bearer ";
  // The size test refuses a header of "Bearer " with nothing after it. Testing this before the
  // lookup gives an unknown id without a token 401, not 404.
  if (!authorization.starts_with(kBearer) || authorization.size() == kBearer.size()) {
    return ErrorResponse(request, 401, "missing or malformed bearer token");
  }
  const auto found = tariffs_.find(id);
  if (found == tariffs_.end()) return ErrorResponse(request, 404, "tariff not found");
  return JSONResponse(request, 200, found->second);
}

}  // namespace customer::sandbox
