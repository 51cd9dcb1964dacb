#pragma once

#include <string>
#include <vector>

#include "broker/tariff_producer.h"

namespace customer::testing {

// Takes every tariff and publication and sends nothing: for tests whose subject is not the
// broker.
class AcceptingProducer final : public broker::TariffProducer {
 public:
  core::Status Send(const core::Context&, const std::string&,
                    const models::Tariff&) const override {
    return {};
  }
  core::Status Publish(const core::Context&,
                       const std::vector<broker::Publication>&) const override {
    return {};
  }
};

}  // namespace customer::testing
