/*
 * Turns each seeded verification into JSON text once, at construction; requests then only look
 * that text up by user id, so handling changes no state.
 */
#include "verification_peer.h"

#include <boost/json.hpp>

namespace customer::sandbox {

VerificationPeer::VerificationPeer(
    const std::map<std::string, boost::json::object>& verifications) {
  for (const auto& [user_id, verification] : verifications) {
    verifications_.emplace(user_id, boost::json::serialize(verification));
  }
}

Response VerificationPeer::Handle(const Request& request) const {
  const std::string user_id = ResourceID(request, BasePath());
  // An empty id counts as an unknown route, like any method but GET; "verification not found" is
  // kept for ids without a seed.
  if (request.method() != boost::beast::http::verb::get || user_id.empty()) {
    return RouteNotFound(request);
  }
  const auto found = verifications_.find(user_id);
  if (found == verifications_.end()) {
    return ErrorResponse(request, 404, "verification not found");
  }
  return JSONResponse(request, 200, found->second);
}

}  // namespace customer::sandbox
