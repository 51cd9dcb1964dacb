#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <string>

#include "http_peer.h"
#include "recorder.h"

namespace customer::sandbox {

// The tariff catalogue: GET /tariff/<id> with a Bearer token answers the seeded tariff, 404
// "tariff not found" for an unknown id and 401 without a token.
class CataloguePeer : public HTTPPeer {
 public:
  CataloguePeer(const std::map<std::string, boost::json::object>& tariffs,
                std::shared_ptr<Recorder> recorder);

  [[nodiscard]] std::string_view Name() const override { return "catalogue"; }
  [[nodiscard]] std::string_view BasePath() const override { return "/tariff"; }
  [[nodiscard]] Response Handle(const Request& request) const override;

 private:
  std::map<std::string, std::string, std::less<>> tariffs_;  // id to the JSON text
  std::shared_ptr<Recorder> recorder_;
};

}  // namespace customer::sandbox
