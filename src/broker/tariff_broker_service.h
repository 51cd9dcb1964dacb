#pragma once

#include <memory>
#include <string>
#include <vector>

#include "broker/tariff_consumer.h"
#include "broker/tariff_producer.h"
#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "models/tariff.h"

namespace customer::broker {

// Publication of paid tariffs, as the checkout sees it.
class TariffBrokerService {
 public:
  virtual ~TariffBrokerService() = default;

  // Publishes one tariff; an absent tariff is ErrInvalidArgs "tariff is nil" and nothing is
  // produced; a failed publication is the producer's error, unchanged.
  [[nodiscard]] virtual core::Status Send(const core::Context& ctx, const std::string& user_id,
                                          const models::Tariff* tariff) const = 0;
  // Publishes every tariff at once, one task each, and returns once every task has ended:
  // one error per tariff that was not published, in the order the failures happened.
  [[nodiscard]] virtual std::vector<core::Error> SendMany(
      const core::Context& ctx, const std::string& user_id,
      const std::vector<models::Tariff>& tariffs) const = 0;
  // The privileges published so far that this process has not read yet.
  [[nodiscard]] virtual std::vector<models::Privilege> Read(const core::Context& ctx) const = 0;
};

class TariffBrokerServiceImpl final : public TariffBrokerService {
 public:
  // Refuses to build (std::invalid_argument) without a logger, the consumer or the
  // producer, checked in that order.
  TariffBrokerServiceImpl(core::LoggerPtr logger, std::shared_ptr<TariffConsumer> consumer,
                          std::shared_ptr<TariffProducer> producer);

  [[nodiscard]] core::Status Send(const core::Context& ctx, const std::string& user_id,
                                  const models::Tariff* tariff) const override;
  [[nodiscard]] std::vector<core::Error> SendMany(
      const core::Context& ctx, const std::string& user_id,
      const std::vector<models::Tariff>& tariffs) const override;
  [[nodiscard]] std::vector<models::Privilege> Read(const core::Context& ctx) const override;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<TariffConsumer> consumer_;
  std::shared_ptr<TariffProducer> producer_;
};

[[nodiscard]] std::shared_ptr<TariffBrokerService> NewTariffBrokerService(
    core::LoggerPtr logger, std::shared_ptr<TariffConsumer> consumer,
    std::shared_ptr<TariffProducer> producer);

}  // namespace customer::broker
