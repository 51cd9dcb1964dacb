#pragma once

#include <memory>
#include <string>

#include "broker/kafka_client.h"
#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "models/tariff.h"

namespace customer::broker {

// Publishes paid tariffs on the tariff topic.
class TariffProducer {
 public:
  virtual ~TariffProducer() = default;

  // Produces one record for the tariff and waits until the brokers acknowledge or refuse it,
  // or the context ends; ErrInternalError when it was not acknowledged.
  [[nodiscard]] virtual core::Status Send(const core::Context& ctx, const std::string& user_id,
                                          const models::Tariff& tariff) const = 0;
};

// Records go through the shared Kafka client. Each waits for its own delivery report, so
// concurrent sends share the client's batches instead of waiting for one another.
class KafkaTariffProducer final : public TariffProducer {
 public:
  // An empty topic sends to the client's default topic. Refuses to build
  // (std::invalid_argument) without a logger or the client, checked in that order. Produce
  // times and failures go to `metrics` when given.
  KafkaTariffProducer(core::LoggerPtr logger, std::shared_ptr<KafkaClient> client,
                      std::string topic, core::Metrics* metrics = nullptr);

  [[nodiscard]] core::Status Send(const core::Context& ctx, const std::string& user_id,
                                  const models::Tariff& tariff) const override;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<KafkaClient> client_;
  std::string topic_;
  core::Metrics* metrics_;
};

[[nodiscard]] std::shared_ptr<TariffProducer> NewTariffProducer(core::LoggerPtr logger,
                                                                std::shared_ptr<KafkaClient> client,
                                                                std::string topic,
                                                                core::Metrics* metrics = nullptr);

}  // namespace customer::broker
