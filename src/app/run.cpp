#include "app/run.h"

#include <fmt/format.h>

#include <chrono>

#include "app/closer.h"
#include "app/signals.h"
#include "broker/kafka_admin.h"
#include "broker/kafka_client.h"

namespace customer::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownBudget = 5s;

core::Status RunApp(const config::Config& config, const core::LoggerPtr& logger) {
  Closer closer;
  const auto shutdown_ctx = core::Context::WithCancel(core::Context::Background());
  SignalCapture signals(shutdown_ctx);

  const auto& kafka = config.Service.Kafka;
  if (auto ready = broker::Initialize(shutdown_ctx, kafka.Brokers, {kafka.Tariff.Topic}); !ready) {
    return std::unexpected(ready.error().Wrap("failed initialize kafka"));
  }

  auto kafka_client =
      broker::KafkaClient::New({.brokers = kafka.Brokers, .default_topic = kafka.Tariff.Topic});
  if (!kafka_client) return std::unexpected(kafka_client.error());

  // Stop order: servers drain first so requests in flight still reach the broker and the
  // database; only then are those released.
  closer.Add(Closer::Wrap([client = *kafka_client] { client->Close(core::Context::Background()); }));

  logger->Info("application is running, waiting for a termination signal");
  shutdown_ctx.Wait();
  logger->Info("shutting down app gracefully");

  const auto close_ctx = core::Context::WithTimeout(core::Context::Background(), kShutdownBudget);
  if (auto closed = closer.Close(close_ctx); !closed) {
    return std::unexpected(closed.error().Wrap("closer"));
  }
  return {};
}

}  // namespace

core::Status Run(const config::Config& config, const core::LoggerPtr& logger) {
  try {
    return RunApp(config, logger);
  } catch (const std::exception& e) {
    logger->Error("recovered panic on application run", {{"recovered", e.what()}});
  } catch (...) {
    logger->Error("recovered panic on application run", {{"recovered", "unknown exception"}});
  }
  return core::Fail("recovered panic on application run", core::ErrInternalError);
}

}  // namespace customer::app
