#pragma once

#include <memory>
#include <vector>

#include "broker/kafka_client.h"
#include "core/context.h"
#include "core/logger.h"
#include "models/tariff.h"

namespace customer::broker {

// Reads the privileges published on the tariff topic.
class TariffConsumer {
 public:
  virtual ~TariffConsumer() = default;

  // The privileges of the records fetched since the last call, in record order and, within
  // a record, in privilege order; waits for records when none is waiting, until the context
  // ends. Records that do not decode are logged and skipped; fetch errors are logged only.
  [[nodiscard]] virtual std::vector<models::Privilege> FetchPrivileges(
      const core::Context& ctx) const = 0;
};

class KafkaTariffConsumer final : public TariffConsumer {
 public:
  // Refuses to build (std::invalid_argument) without a logger or the client, checked in
  // that order.
  KafkaTariffConsumer(core::LoggerPtr logger, std::shared_ptr<KafkaClient> client);

  [[nodiscard]] std::vector<models::Privilege> FetchPrivileges(
      const core::Context& ctx) const override;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<KafkaClient> client_;
};

[[nodiscard]] std::shared_ptr<TariffConsumer> NewTariffConsumer(
    core::LoggerPtr logger, std::shared_ptr<KafkaClient> client);

}  // namespace customer::broker
