#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "http_peer.h"

namespace customer::sandbox {

// The document generator: POST /templategen with multipart/form-data ("data": the document's
// JSON, "file": the template, "email": the recipient) answers 200 {"status":"sent"} and keeps
// what it received instead of mailing it. GET /templategen/documents lists the kept documents
// in arrival order (the newest 1000), so a test or a person can see what would have gone out;
// each is also printed on standard error.
//
// A seeded failure makes every document whose "name" matches answer with its status and
// message instead (nothing is kept):
//   "templategen": {"failures": [{"name": "Tariff B", "status": 503, "message": "..."}]}
class TemplategenPeer : public HTTPPeer {
 public:
  struct Failure {
    unsigned status = 500;
    std::string message;
  };

  explicit TemplategenPeer(std::map<std::string, Failure> failures_by_name);

  [[nodiscard]] std::string_view Name() const override { return "templategen"; }
  [[nodiscard]] std::string_view BasePath() const override { return "/templategen"; }
  [[nodiscard]] Response Handle(const Request& request) const override;

 private:
  [[nodiscard]] Response Receive(const Request& request) const;

  std::map<std::string, Failure> failures_;
  mutable std::mutex mutex_;
  mutable std::deque<boost::json::object> documents_;
  mutable std::size_t received_ = 0;
};

}  // namespace customer::sandbox
