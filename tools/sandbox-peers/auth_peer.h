#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <string>

#include "http_peer.h"

namespace customer::sandbox {

// The auth service's user resource: GET /user/<id> answers the seeded user, or 404 with
// "user not found".
class AuthPeer : public HTTPPeer {
 public:
  explicit AuthPeer(const std::map<std::string, boost::json::object>& users);

  [[nodiscard]] std::string_view Name() const override { return "auth"; }
  [[nodiscard]] std::string_view BasePath() const override { return "/user"; }
  [[nodiscard]] Response Handle(const Request& request) const override;

 private:
  std::map<std::string, std::string, std::less<>> users_;  // id to the JSON text
};

}  // namespace customer::sandbox
