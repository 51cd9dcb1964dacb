#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "http_peer.h"
#include "recorder.h"

namespace customer::sandbox {

// The currency converter: GET /change?currencyFrom=A&currencyTo=B&value=N answers
// {"success":true,"message":M} with M = N x rate(A) / rate(B), rounded toward zero, where a
// rate is the worth of one minor unit in kopecks. An unknown code, a value that is not an
// integer or a result out of range answers 400 with a text message.
class ConverterPeer : public HTTPPeer {
 public:
  ConverterPeer(std::map<std::string, std::int64_t> rates, std::shared_ptr<Recorder> recorder);

  [[nodiscard]] std::string_view Name() const override { return "currency"; }
  [[nodiscard]] std::string_view BasePath() const override { return "/change"; }
  [[nodiscard]] Response Handle(const Request& request) const override;

 private:
  std::map<std::string, std::int64_t, std::less<>> rates_;
  std::shared_ptr<Recorder> recorder_;
};

}  // namespace customer::sandbox
