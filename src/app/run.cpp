#include "app/run.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <thread>

#include "admin/server.h"
#include "app/closer.h"
#include "app/signals.h"
#include "app/wiring.h"
#include "broker/kafka_admin.h"
#include "broker/kafka_client.h"
#include "core/fault_point.h"
#include "domain/settle/relay.h"
#include "grpc/server.h"
#include "http/authenticator.h"
#include "http/jwt.h"
#include "http/openapi.h"
#include "http/server.h"
#include "storage/mongo.h"
#include "storage/repositories.h"

namespace customer::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownBudget = 5s;
constexpr auto kConnectTimeout = 10s;

// Joins a server thread when start-up ends early, so no thread outlives its server.
struct ThreadGuard {
  std::thread thread;
  ~ThreadGuard() {
    if (thread.joinable()) thread.join();
  }
};

core::Status RunApp(const config::Config& config, const core::LoggerPtr& logger) {
  // Declared first so it outlives every component that records in it.
  const auto metrics = std::make_shared<core::Metrics>();
  Closer closer;
  const auto shutdown_ctx = core::Context::WithCancel(core::Context::Background());
  SignalCapture signals(shutdown_ctx);

  const auto& kafka = config.Service.Kafka;
  if (auto ready = broker::Initialize(shutdown_ctx, kafka.Brokers, {kafka.Tariff.Topic}); !ready) {
    return std::unexpected(ready.error().Wrap("failed initialize kafka"));
  }

  auto db = storage::Connect(shutdown_ctx,
                             storage::ConnectDeps{.Configuration = StorageSettings(config.Database),
                                                  .Timeout = kConnectTimeout});
  if (!db) return std::unexpected(db.error().Wrap("failed connection to db"));

  auto kafka_client =
      broker::KafkaClient::New({.brokers = kafka.Brokers,
                                .default_topic = kafka.Tariff.Topic,
                                .consume_topics = {kafka.Tariff.Topic},
                                .settings = {{"linger.ms", std::to_string(kafka.LingerMS)}}});
  if (!kafka_client) return std::unexpected(kafka_client.error());

  const auto brokers = NewBrokers(logger, *kafka_client, metrics.get());
  const auto clients = NewClients(logger, config.Service, metrics.get());
  const auto repositories = storage::NewRepositories(shutdown_ctx, logger, *db);
  const auto services =
      NewServices(logger, repositories, clients, brokers,
                  domain::payment::PaymentServiceSettings{.CallbackHostGRPC = config.GRPC.Domen},
                  config.Service.Money, metrics.get());
  // Finishes the money acts their requests could not (a crash, an outage); shutdown stops it
  // after the servers drained and before the broker and the database go.
  const auto relay = std::make_shared<domain::settle::Relay>(
      logger, repositories.AccountRepository, services.Settler,
      domain::settle::RelaySettings{
          .Interval = std::chrono::milliseconds(config.Service.Money.RelayIntervalMS)},
      metrics.get());
  if (const auto armed = core::ArmedFaultPoint(); !armed.empty()) {
    logger->Error("fault point armed: the process ends itself when it reaches it",
                  {core::Field{"point", boost::json::value(armed)}});
  }
  const auto controllers = NewControllers(logger, services, repositories.IdempotencyStore);

  auto swagger = http::GetSwagger();
  if (!swagger) return std::unexpected(swagger.error().Wrap("failed to loading openapi spec"));
  const auto api = NewAPI(controllers);

  const auto& jwt = config.Service.JWT;
  auto authenticate = http::NewAuthenticator(std::make_shared<const http::JWT>(http::JWTSettings{
      .PublicKey = jwt.PublicKey,
      .Issuer = jwt.Issuer,
      .Audience = jwt.Audience,
      .ManagerClaim = jwt.ManagerClaim,
      .ManagerRoles = jwt.ManagerRoles,
      .CacheSize = jwt.CacheSize,
  }));

  http::ServerOptions http_options;
  http_options.max_connections = config.HTTP.MaxConnections;
  http_options.max_connections_per_client = config.HTTP.MaxConnectionsPerClient;
  http_options.header_timeout = std::chrono::milliseconds(config.HTTP.HeaderTimeoutMS);
  http_options.max_json_object_members = config.HTTP.MaxJSONObjectMembers;
  http_options.max_json_array_elements = config.HTTP.MaxJSONArrayElements;
  http_options.worker_classes = {{"peers", config.HTTP.PeerWorkers, config.HTTP.PeerOperations}};
  http_options.metrics = metrics.get();
  auto http_server = http::NewHTTP(logger, *swagger, std::move(authenticate), http_options);
  if (!http_server) return std::unexpected(http_server.error().Wrap("failed to init http server"));
  std::shared_ptr<http::HTTP> server = std::move(*http_server);

  auto grpc_created = grpc::NewGRPC(logger, metrics.get());
  if (!grpc_created) {
    return std::unexpected(grpc_created.error().Wrap("failed to init grpc server"));
  }
  std::shared_ptr<grpc::GRPC> grpc_server = std::move(*grpc_created);

  api::rest::RegisterHandlersWithBaseURL(server->Routes(), api, "");
  grpc_server->Register(NewGRPCHandlers(controllers));

  // Bind now: a port that cannot be had ends start-up instead of leaving a process up
  // without its API.
  if (auto bound = server->Listen(config.HTTP.Host, config.HTTP.Port); !bound) {
    return std::unexpected(bound.error());
  }
  const config::ConfigurationGRPC& grpc_config = config.GRPC;
  if (auto bound = grpc_server->Listen(grpc::GRPCSettings{
          .Host = grpc_config.Host,
          .Port = grpc_config.Port,
          .TLSCertFile = grpc_config.TLSCertFile,
          .TLSKeyFile = grpc_config.TLSKeyFile,
          .TLSClientCAFile = grpc_config.TLSClientCAFile,
          .AllowPlaintext = grpc_config.AllowPlaintext,
          .Workers = grpc_config.Workers,
          .MaxQueuedCalls = grpc_config.MaxQueuedCalls,
      });
      !bound) {
    return std::unexpected(bound.error());
  }
  // Readiness sees a listener as bound from its Listen until its Stop begins.
  const auto http_bound = std::make_shared<std::atomic<bool>>(true);
  const auto grpc_bound = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<admin::AdminServer> admin_server;
  if (!config.Admin.Port.empty()) {
    const auto bound_check = [](std::shared_ptr<std::atomic<bool>> flag) {
      return [flag](const core::Context&) -> core::Status {
        if (*flag) return {};
        return core::Fail("listener is not bound", core::ErrInternalError);
      };
    };
    admin_server = std::make_shared<admin::AdminServer>(
        logger, std::vector<admin::ReadinessCheck>{
                    {"database", [db = *db](const core::Context& ctx) { return db.Ping(ctx); }},
                    {"kafka", [client = *kafka_client](
                                  const core::Context& ctx) { return client->Ping(ctx); }},
                    {"http", bound_check(http_bound)},
                    {"grpc", bound_check(grpc_bound)},
                });
    admin_server->ServeMetrics(metrics);
    if (auto bound = admin_server->Listen(config.Admin.Host, config.Admin.Port); !bound) {
      return std::unexpected(bound.error());
    }
  }

  relay->Start();
  ThreadGuard http_thread{std::thread([server] { server->Run(); })};
  ThreadGuard grpc_thread{std::thread([grpc_server] { grpc_server->Run(); })};
  ThreadGuard admin_thread;
  if (admin_server) admin_thread.thread = std::thread([admin_server] { admin_server->Run(); });

  // Stop order: both servers drain first so calls in flight still reach the broker and the
  // database (and finish what their money acts owe); then the relay ends its pass; only then
  // are the broker and the database released. All steps share one budget.
  // The probes go first, so a load balancer stops sending before the API drains.
  if (admin_server) {
    closer.Add([admin_server](const core::Context& ctx) { return admin_server->Stop(ctx); });
  }
  closer.Add([server, http_bound](const core::Context& ctx) {
    *http_bound = false;
    return server->Stop(ctx);
  });
  closer.Add([grpc_server, grpc_bound](const core::Context& ctx) {
    *grpc_bound = false;
    return grpc_server->Stop(ctx);
  });
  closer.Add([relay](const core::Context& ctx) { return relay->Stop(ctx); });
  closer.Add([client = *kafka_client](const core::Context& ctx) { return client->Close(ctx); });
  closer.Add([db = *db](const core::Context& ctx) { return db.Disconnect(ctx); });

  logger->Info(
      "application is running, waiting for a termination signal",
      {core::Field{"http",
                   boost::json::value(fmt::format("{}:{}", config.HTTP.Host, server->Port()))},
       core::Field{"grpc",
                   boost::json::value(fmt::format("{}:{}", config.GRPC.Host, grpc_server->Port()))},
       core::Field{"admin", admin_server ? boost::json::value(fmt::format(
                                               "{}:{}", config.Admin.Host, admin_server->Port()))
                                         : boost::json::value("off")}});
  shutdown_ctx.Wait();
  logger->Info("shutting down app gracefully");

  const auto close_ctx = core::Context::WithTimeout(core::Context::Background(), kShutdownBudget);
  auto closed = closer.Close(close_ctx);
  if (!closed) {
    // The server thread may still be draining; it is left to process exit.
    http_thread.thread.detach();
    grpc_thread.thread.detach();
    if (admin_thread.thread.joinable()) admin_thread.thread.detach();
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
