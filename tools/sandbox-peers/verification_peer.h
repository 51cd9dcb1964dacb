#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <string>

#include "http_peer.h"

namespace customer::sandbox {

// The verification service: GET /verification/<user id> answers the seeded verification of
// that user, or 404 with "verification not found".
class VerificationPeer : public HTTPPeer {
 public:
  explicit VerificationPeer(const std::map<std::string, boost::json::object>& verifications);

  [[nodiscard]] std::string_view Name() const override { return "verification"; }
  [[nodiscard]] std::string_view BasePath() const override { return "/verification"; }
  [[nodiscard]] Response Handle(const Request& request) const override;

 private:
  std::map<std::string, std::string, std::less<>> verifications_;  // user id to the JSON text
};

}  // namespace customer::sandbox
