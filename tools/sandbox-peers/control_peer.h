#pragma once

#include <map>
#include <memory>
#include <string>

#include "grpc_peers.h"
#include "http_peer.h"
#include "recorder.h"

namespace customer::sandbox {

// A look inside the stand-ins:
//   GET  /received/<peer>                         what the peer received, oldest first
//   POST /payment/report?outcome=success|failure[&index=N]
//        reports payment N (the latest by default) to the callback addresses it was opened
//        with, and answers what each address replied
class ControlPeer : public HTTPPeer {
 public:
  ControlPeer(std::map<std::string, std::shared_ptr<Recorder>> recorders,
              std::shared_ptr<PaymentPeer> payment);

  [[nodiscard]] std::string_view Name() const override { return "control"; }
  [[nodiscard]] std::string_view BasePath() const override { return ""; }
  [[nodiscard]] Response Handle(const Request& request) const override;

 private:
  std::map<std::string, std::shared_ptr<Recorder>, std::less<>> recorders_;
  std::shared_ptr<PaymentPeer> payment_;
};

}  // namespace customer::sandbox
