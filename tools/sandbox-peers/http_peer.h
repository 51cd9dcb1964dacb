#pragma once

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

namespace customer::sandbox {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// One stand-in peer that speaks HTTP with JSON. Handle runs on several threads at once and
// must not change the peer.
class HTTPPeer {
 public:
  virtual ~HTTPPeer() = default;
  // The name used on the command line and in the seed ("auth").
  [[nodiscard]] virtual std::string_view Name() const = 0;
  // The path under which the service finds the peer's resource ("/user"); the base URL that
  // the service is configured with is the listening address followed by it.
  [[nodiscard]] virtual std::string_view BasePath() const = 0;
  [[nodiscard]] virtual Response Handle(const Request& request) const = 0;
};

// A JSON answer with the given status.
[[nodiscard]] Response JSONResponse(const Request& request, unsigned status, std::string body);
// The error body the platform's services answer with: {"statusCode","error","message"}.
[[nodiscard]] Response ErrorResponse(const Request& request, unsigned status,
                                     std::string_view message);
// The answer to a method and path that no route serves.
[[nodiscard]] Response RouteNotFound(const Request& request);

// The resource id of a GET to "<base path>/<id>": the one percent-decoded segment after the
// base path; empty when the target is not of that form.
[[nodiscard]] std::string ResourceID(const Request& request, std::string_view base_path);

}  // namespace customer::sandbox
