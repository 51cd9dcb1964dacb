/*
 * Serializes the seeded users to JSON text once, at construction, so that a GET is a map lookup
 * answering stored text. Other methods, or a path without an id, are unknown routes.
 */
#include "auth_peer.h"

#include <boost/json.hpp>

namespace customer::sandbox {

AuthPeer::AuthPeer(const std::map<std::string, boost::json::object>& users) {
  for (const auto& [id, user] : users) users_.emplace(id, boost::json::serialize(user));
}

Response AuthPeer::Handle(const Request& request) const {
  const std::string id = ResourceID(request, BasePath());
  if (request.method() != boost::beast::http::verb::get || id.empty()) {
    return RouteNotFound(request);
  }
  const auto found = users_.find(id);
  if (found == users_.end()) return ErrorResponse(request, 404, "user not found");
  return JSONResponse(request, 200, found->second);
}

}  // namespace customer::sandbox
