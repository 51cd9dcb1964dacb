#pragma once

#include <memory>
#include <string>
#include <vector>

#include "broker/kafka_client.h"
#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "models/tariff.h"

namespace customer::broker {

// The header that names, on every record of a paid tariff, the act that paid for it and the
// tariff's position in it ("<act id>:<position>"). A record may be published more than once
// (after a crash, or an acknowledgement lost in an outage); a consumer drops repeats by it.
inline constexpr const char* kActHeader = "act";

// One record of a paid tariff: the encoded tariff message and its act header's value.
struct Publication {
  std::string Value;
  std::string Act;
};

// The record value of a paid tariff: the encoded message, exactly what Send publishes.
[[nodiscard]] core::Result<std::string> EncodeTariff(const std::string& user_id,
                                                     const models::Tariff& tariff);

// Publishes paid tariffs on the tariff topic.
class TariffProducer {
 public:
  virtual ~TariffProducer() = default;

  // Produces one record for the tariff and waits until the brokers acknowledge or refuse it,
  // or the context ends; ErrInternalError when it was not acknowledged.
  [[nodiscard]] virtual core::Status Send(const core::Context& ctx, const std::string& user_id,
                                          const models::Tariff& tariff) const = 0;
  // Publishes the records together and waits for their acknowledgements until the context
  // ends; fails unless every one was acknowledged (some may still arrive later).
  [[nodiscard]] virtual core::Status Publish(const core::Context& ctx,
                                             const std::vector<Publication>& records) const = 0;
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
  [[nodiscard]] core::Status Publish(const core::Context& ctx,
                                     const std::vector<Publication>& records) const override;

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
