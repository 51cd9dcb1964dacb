/*
 * Builds the JSON and error responses that peers return and picks a resource id out of a request
 * target. ErrorResponse and RouteNotFound both end in JSONResponse, so each answer carries the
 * request's HTTP version and the same content type.
 */
#include "http_peer.h"

#include <boost/json.hpp>
#include <boost/url.hpp>

namespace customer::sandbox {

namespace http = boost::beast::http;

Response JSONResponse(const Request& request, unsigned status, std::string body) {
  Response response(static_cast<http::status>(status), request.version());
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.body() = std::move(body);
  return response;
}

Response ErrorResponse(const Request& request, unsigned status, std::string_view message) {
  boost::json::object body;
  body["statusCode"] = status;
  // The reason phrase follows from the status: 404 gives "Not Found".
  body["error"] = std::string(http::obsolete_reason(static_cast<http::status>(status)));
  body["message"] = message;
  return JSONResponse(request, status, boost::json::serialize(body));
}

Response RouteNotFound(const Request& request) {
  return ErrorResponse(request, 404,
                       "Route " + std::string(request.method_string()) + ":" +
                           std::string(request.target()) + " not found");
}

std::string ResourceID(const Request& request, std::string_view base_path) {
  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) return {};
  const std::string_view path = target->encoded_path();
  if (!path.starts_with(base_path) || path.size() <= base_path.size() + 1 ||
      path[base_path.size()] != '/') {
    return {};
  }
  const auto encoded = path.substr(base_path.size() + 1);
  // The slash test runs before decoding, so with base "/user" the target "/user/a/b" gives an
  // empty id, while "/user/a%2Fb" gives "a/b".
  if (encoded.find('/') != std::string_view::npos) return {};
  auto segment = boost::urls::make_pct_string_view(encoded);
  if (!segment) return {};
  return segment->decode();
}

}  // namespace customer::sandbox
