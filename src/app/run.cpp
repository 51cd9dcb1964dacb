/*
 * Builds the whole service in one function, serves until a termination signal and then takes it
 * apart in a fixed order. Kafka and the database come first, then the clients, repositories and
 * services on top of them, then the controllers and the listeners that expose them. The relay, the
 * books audit and the server threads start only after the listeners are bound. The closer gets its
 * stop steps last and runs them within one time budget. A failed start or an overrun shutdown
 * comes back to the caller as a status.
 */
#include "app/run.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <thread>

#include "admin/server.h"
#include "app/books_route.h"
#include "app/closer.h"
#include "app/signals.h"
#include "app/wiring.h"
#include "broker/kafka_admin.h"
#include "broker/kafka_client.h"
#include "core/fault_point.h"
#include "domain/books/books_audit.h"
#include "domain/settle/relay.h"
#include "grpc/server.h"
#include "http/authenticator.h"
#include "http/jwt.h"
#include "http/openapi.h"
#include "http/server.h"
#include "storage/books_reader.h"
#include "storage/mongo.h"
#include "storage/repositories.h"

namespace customer::app {
namespace {

using namespace std::chrono_literals;

// The limit for the whole shutdown, not for one step: if the two servers take 4 s to drain, the
// finisher, relay, audit, Kafka client and database have 1 s left between them.
constexpr auto kShutdownBudget = 5s;
// Given to the database connection only; the Kafka set-up before it takes no timeout from here.
constexpr auto kConnectTimeout = 10s;

// Joins a server thread when start-up ends early, so no thread outlives its server.
struct ThreadGuard {
  // May hold no thread, as when the operator listener is off; joining an empty or detached
  // std::thread throws, hence the joinable check.
  std::thread thread;
  ~ThreadGuard() {
    if (thread.joinable()) thread.join();
  }
};

// The REST server: the API document, the token check, the edge's limits and every route.
core::Result<std::shared_ptr<http::HTTP>> NewRESTServer(const config::Config& config,
                                                        const core::LoggerPtr& logger,
                                                        core::Metrics* metrics,
                                                        const Controllers& controllers) {
  auto swagger = http::GetSwagger();
  if (!swagger) return std::unexpected(swagger.error().Wrap("failed to loading openapi spec"));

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
  // The settings hold plain numbers and the unit is attached here, so 5000 means a header timeout
  // of 5 s.
  http_options.header_timeout = std::chrono::milliseconds(config.HTTP.HeaderTimeoutMS);
  http_options.max_json_object_members = config.HTTP.MaxJSONObjectMembers;
  http_options.max_json_array_elements = config.HTTP.MaxJSONArrayElements;
  http_options.worker_classes = {{"peers", config.HTTP.PeerWorkers, config.HTTP.PeerOperations}};
  http_options.io_threads = config.HTTP.IOThreads;
  http_options.inline_operations = config.HTTP.InlineOperations;
  http_options.io_model = config.HTTP.IOOwnedLoops ? http::ServerOptions::IOModel::kOwned
                                                   : http::ServerOptions::IOModel::kShared;
  // A raw pointer: the server does not own the metrics, so RunApp has to keep them alive longer.
  http_options.metrics = metrics;
  auto http_server = http::NewHTTP(logger, *swagger, std::move(authenticate), http_options);
  if (!http_server) return std::unexpected(http_server.error().Wrap("failed to init http server"));
  std::shared_ptr<http::HTTP> server = std::move(*http_server);
  // Routes go in before the caller binds the port, so the first request meets a full table. A
  // missing controller throws here instead of returning an error, and Run turns that into a
  // status.
  api::rest::RegisterHandlersWithBaseURL(server->Routes(), NewAPI(controllers), "");
  return server;
}

// The gRPC server with both services, bound.
core::Result<std::shared_ptr<grpc::GRPC>> NewGRPCServer(const config::ConfigurationGRPC& settings,
                                                        const core::LoggerPtr& logger,
                                                        core::Metrics* metrics,
                                                        const Controllers& controllers) {
  auto grpc_created = grpc::NewGRPC(logger, metrics);
  if (!grpc_created) {
    return std::unexpected(grpc_created.error().Wrap("failed to init grpc server"));
  }
  std::shared_ptr<grpc::GRPC> grpc_server = std::move(*grpc_created);
  // Registered before Listen, so that no call can reach a bound port without its handlers. Unlike
  // the REST server, this one is bound inside its factory.
  grpc_server->Register(NewGRPCHandlers(controllers));
  if (auto bound = grpc_server->Listen(grpc::GRPCSettings{
          .Host = settings.Host,
          .Port = settings.Port,
          .TLSCertFile = settings.TLSCertFile,
          .TLSKeyFile = settings.TLSKeyFile,
          .TLSClientCAFile = settings.TLSClientCAFile,
          .AllowPlaintext = settings.AllowPlaintext,
          .Workers = settings.Workers,
          .MaxQueuedCalls = settings.MaxQueuedCalls,
      });
      !bound) {
    return std::unexpected(bound.error());
  }
  return grpc_server;
}

// Readiness sees a listener as bound from its Listen until its Stop begins.
using BoundFlag = std::shared_ptr<std::atomic<bool>>;

// The operator listener, bound; none when its port is left empty.
// The operator's view of parked money acts and the way to have one tried again.
constexpr auto kOperatorTimeout = std::chrono::seconds(5);
// The limit for one listing, handed to the relay; an answer with 100 acts may thus be only part of
// what is parked.
constexpr std::int64_t kParkedListed = 100;

// Adds two routes that belong together: the first lists parked acts, and the accountId and entryId
// of a listed act are the query values the second needs to retry it. Both handlers hold their own
// copy of the relay pointer, so the routes keep the relay alive.
void ServeParkedActs(admin::AdminServer& server,
                     const std::shared_ptr<domain::settle::Relay>& relay) {
  const auto failed = [](const core::Error& error) {
    return std::pair<int, std::string>{
        500, boost::json::serialize(boost::json::object{{"error", error.Text()}})};
  };
  server.Route(admin::AdminRoute{
      .Method = "GET",
      .Path = "/outbox/parked",
      .Handle = [relay, failed](const std::map<std::string, std::string>&) {
        // The handler gets only the query and no request context, so it sets its own limit of 5 s,
        // counted from here.
        const auto ctx = core::Context::WithTimeout(core::Context::Background(), kOperatorTimeout);
        auto parked = relay->Parked(ctx, kParkedListed);
        if (!parked) return failed(parked.error());
        boost::json::array acts;
        for (const auto& p : *parked) {
          acts.push_back(boost::json::object{{"accountId", p.Entry.AccountID},
                                             {"userId", p.Entry.UserID},
                                             {"entryId", p.Entry.ID},
                                             {"reason", p.Reason},
                                             {"attempts", p.Entry.Attempts},
                                             {"parkedAt", models::FormatRFC3339(p.ParkedAt)},
                                             {"createdAt", models::FormatRFC3339(p.Entry.CreatedAt)}});
        }
        return std::pair<int, std::string>{
            200, boost::json::serialize(boost::json::object{{"parked", std::move(acts)}})};
      }});
  server.Route(admin::AdminRoute{
      .Method = "POST",
      .Path = "/outbox/parked/retry",
      .Handle = [relay, failed](const std::map<std::string, std::string>& query) {
        const auto account = query.find("accountId");
        const auto entry = query.find("entryId");
        if (account == query.end() || entry == query.end()) {
          return std::pair<int, std::string>{
              400, R"({"error":"accountId and entryId are required"})"};
        }
        const auto ctx = core::Context::WithTimeout(core::Context::Background(), kOperatorTimeout);
        auto back = relay->Retry(ctx, account->second, entry->second);
        // Retry has three outcomes: an error gives 500, false means no parked act matched and
        // gives 404, true gives 200. The last answer says "queued", not that the act is done.
        if (!back) return failed(back.error());
        if (!*back) return std::pair<int, std::string>{404, R"({"error":"no such parked act"})"};
        return std::pair<int, std::string>{200, R"({"status":"queued"})"};
      }});
}

core::Result<std::shared_ptr<admin::AdminServer>> NewAdminServer(
    const config::ConfigurationAdmin& settings, const core::LoggerPtr& logger,
    const std::shared_ptr<core::Metrics>& metrics, const storage::Database& db,
    const std::shared_ptr<broker::KafkaClient>& kafka_client, const BoundFlag& http_bound,
    const BoundFlag& grpc_bound, const std::shared_ptr<domain::settle::Relay>& relay,
    const std::shared_ptr<domain::books::BooksAudit>& books) {
  // A null pointer is a success here and means the listener is off; the caller must test the error
  // and the pointer separately.
  if (settings.Port.empty()) return nullptr;
  // Makes a readiness check out of a flag. The shutdown worker may clear the flag while a check
  // reads it, hence the atomic.
  const auto bound_check = [](BoundFlag flag) {
    return [flag](const core::Context&) -> core::Status {
      if (*flag) return {};
      return core::Fail("listener is not bound", core::ErrInternalError);
    };
  };
  // Database and Kafka are pinged anew at each check, under the context the check is given, while
  // the two listener entries only read a flag.
  auto admin_server = std::make_shared<admin::AdminServer>(
      logger,
      std::vector<admin::ReadinessCheck>{
          {"database", [db](const core::Context& ctx) { return db.Ping(ctx); }},
          {"kafka", [kafka_client](const core::Context& ctx) { return kafka_client->Ping(ctx); }},
          {"http", bound_check(http_bound)},
          {"grpc", bound_check(grpc_bound)},
      });
  admin_server->ServeMetrics(metrics);
  ServeParkedActs(*admin_server, relay);
  admin_server->Route(BooksRoute(books));
  if (auto bound = admin_server->Listen(settings.Host, settings.Port); !bound) {
    return std::unexpected(bound.error());
  }
  return admin_server;
}

// What serves, and the flags readiness reads.
struct Listeners {
  std::shared_ptr<http::HTTP> http;
  std::shared_ptr<grpc::GRPC> grpc;
  std::shared_ptr<admin::AdminServer> admin;  // none when the operator listener is off
  BoundFlag http_bound;
  BoundFlag grpc_bound;
};

// Stop order: both servers drain first so calls in flight still reach the broker and the
// database; then the finisher publishes what answered acts owe, and the relay ends its pass;
// only then are the broker and the database released. All steps share one budget.
// The probes go first, so a load balancer stops sending before the API drains.
void AddStops(Closer& closer, const Listeners& listeners,
              const std::shared_ptr<core::BoundedExecutor>& finisher,
              const std::shared_ptr<domain::settle::Relay>& relay,
              const std::shared_ptr<domain::books::BooksAudit>& books,
              const std::shared_ptr<broker::KafkaClient>& kafka_client,
              const storage::Database& db) {
  // Each step captures copies of the pointers, so the worker that runs them can go on after a
  // Close that ran out of time and even after RunApp has returned.
  if (listeners.admin) {
    closer.Add([admin = listeners.admin](const core::Context& ctx) { return admin->Stop(ctx); });
  }
  // The flag drops before Stop begins, so a draining listener no longer counts as bound.
  closer.Add([server = listeners.http, bound = listeners.http_bound](const core::Context& ctx) {
    *bound = false;
    return server->Stop(ctx);
  });
  closer.Add([server = listeners.grpc, bound = listeners.grpc_bound](const core::Context& ctx) {
    *bound = false;
    return server->Stop(ctx);
  });
  // What the finisher does not get done in its share of the budget keeps its entry, which
  // the relay of this or another instance takes up after the grace.
  closer.Add([finisher](const core::Context& ctx) { return finisher->Stop(ctx); });
  closer.Add([relay](const core::Context& ctx) { return relay->Stop(ctx); });
  // The audit reads the accounts and histories collections, so it has to end before the database
  // step below.
  closer.Add([books](const core::Context& ctx) { return books->Stop(ctx); });
  closer.Add([kafka_client](const core::Context& ctx) { return kafka_client->Close(ctx); });
  closer.Add([db](const core::Context& ctx) { return db.Disconnect(ctx); });
}

// The ports come from the servers and not from the settings, so the entry shows what was really
// bound. The admin pointer is null when that listener is off.
void LogRunning(core::Logger& logger, const config::Config& config, const http::HTTP& server,
                const grpc::GRPC& grpc_server, const admin::AdminServer* admin_server) {
  const auto address = [](const std::string& host, int port) {
    return boost::json::value(fmt::format("{}:{}", host, port));
  };
  logger.Info("application is running, waiting for a termination signal",
              {core::Field{"http", address(config.HTTP.Host, server.Port())},
               core::Field{"grpc", address(config.GRPC.Host, grpc_server.Port())},
               core::Field{"admin", admin_server ? address(config.Admin.Host, admin_server->Port())
                                                 : boost::json::value("off")}});
}

core::Status RunApp(const config::Config& config, const core::LoggerPtr& logger) {
  // Declared first so it outlives every component that records in it.
  const auto metrics = std::make_shared<core::Metrics>();
  Closer closer;
  // Cancelled when a termination signal arrives. The start-up calls below get it as well, so a
  // signal during the Kafka or database set-up can end them early.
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

  // The tariff topic is both the default for sending and the one consumed. The linger setting goes
  // to the Kafka driver as text, so 5 becomes "5"; it lets the producer wait up to that many
  // milliseconds to fill a batch.
  auto kafka_client =
      broker::KafkaClient::New({.brokers = kafka.Brokers,
                                .default_topic = kafka.Tariff.Topic,
                                .consume_topics = {kafka.Tariff.Topic},
                                .settings = {{"linger.ms", std::to_string(kafka.LingerMS)}},
                                .logger = logger,
                                .metrics = metrics.get()});
  if (!kafka_client) return std::unexpected(kafka_client.error());

  const auto brokers = NewBrokers(logger, *kafka_client, metrics.get());
  const auto clients = NewClients(logger, config.Service, metrics.get());
  const auto repositories = storage::NewRepositories(shutdown_ctx, logger, *db);
  // Two parts of the result are needed again below: the Settler goes to the relay and the Finisher
  // to the stop steps.
  const auto services =
      NewServices(logger, repositories, clients, brokers,
                  domain::payment::PaymentServiceSettings{.CallbackHostGRPC = config.GRPC.Domen},
                  config.Service.Money, metrics.get());
  // Finishes the money acts their requests could not (a crash, an outage); shutdown stops it
  // after the servers drained and before the broker and the database go.
  const auto relay = std::make_shared<domain::settle::Relay>(
      logger, repositories.AccountRepository, services.Settler,
      domain::settle::RelaySettings{
          .Interval = std::chrono::milliseconds(config.Service.Money.RelayIntervalMS),
          .MaxAttempts = static_cast<std::int64_t>(config.Service.Money.OutboxMaxAttempts)},
      metrics.get());
  // Checks the books in the background; stopped with the relay, before the database goes.
  const auto books = std::make_shared<domain::books::BooksAudit>(
      logger,
      storage::NewBooksReader({.Logger = logger,
                               .Accounts = db->GetCollection(storage::kAccountsCollection),
                               .Histories = db->GetCollection(storage::kHistoriesCollection)}),
      domain::books::AuditSettings{
          .Interval = std::chrono::milliseconds(config.BooksAudit.IntervalMS),
          .Batch = static_cast<std::int64_t>(config.BooksAudit.Batch),
          .Pause = std::chrono::milliseconds(config.BooksAudit.PauseMS),
          // An act past its grace is the relay's; it has had a pass to finish it.
          .Overdue = std::chrono::milliseconds(config.Service.Money.OutboxGraceMS +
                                               config.Service.Money.RelayIntervalMS)},
      metrics.get());
  if (const auto armed = core::ArmedFaultPoint(); !armed.empty()) {
    logger->Error("fault point armed: the process ends itself when it reaches it",
                  {core::Field{"point", boost::json::value(armed)}});
  }
  const auto controllers = NewControllers(logger, services, repositories.IdempotencyStore);

  // Bind now: a port that cannot be had ends start-up instead of leaving a process up
  // without its API.
  auto server = NewRESTServer(config, logger, metrics.get(), controllers);
  if (!server) return std::unexpected(server.error());
  if (auto bound = (*server)->Listen(config.HTTP.Host, config.HTTP.Port); !bound) {
    // An early return here runs no stop steps, since the closer is still empty; the destructors of
    // the locals release what was built.
    return std::unexpected(bound.error());
  }
  auto grpc_server = NewGRPCServer(config.GRPC, logger, metrics.get(), controllers);
  if (!grpc_server) return std::unexpected(grpc_server.error());
  // Both flags start as true because both Listen calls have succeeded by this line.
  const auto http_bound = std::make_shared<std::atomic<bool>>(true);
  const auto grpc_bound = std::make_shared<std::atomic<bool>>(true);
  auto admin_server = NewAdminServer(config.Admin, logger, metrics, *db, *kafka_client, http_bound,
                                     grpc_bound, relay, books);
  if (!admin_server) return std::unexpected(admin_server.error());

  // Started after the last step that can return a start-up error, so a port that cannot be bound
  // never leaves these two at work.
  relay->Start();
  books->Start();
  // The lambda keeps its own copy of the server pointer, so the server lives as long as its Run,
  // even if this function has returned. The guards are declared after the servers and are
  // therefore destroyed first, joining before those locals go.
  ThreadGuard http_thread{std::thread([server = *server] { server->Run(); })};
  ThreadGuard grpc_thread{std::thread([grpc_server = *grpc_server] { grpc_server->Run(); })};
  ThreadGuard admin_thread;
  if (*admin_server) {
    admin_thread.thread = std::thread([admin_server = *admin_server] { admin_server->Run(); });
  }

  AddStops(closer,
           {.http = *server,
            .grpc = *grpc_server,
            .admin = *admin_server,
            .http_bound = http_bound,
            .grpc_bound = grpc_bound},
           services.Finisher, relay, books, *kafka_client, *db);
  LogRunning(*logger, config, **server, **grpc_server, admin_server->get());
  // Blocks here for the whole serving time, until the signal capture cancels the context.
  shutdown_ctx.Wait();
  logger->Info("shutting down app gracefully");

  // Built on a fresh Background context: shutdown_ctx has already ended, and Close, which looks at
  // its context about every 20 ms, would give up at the first look unless all steps were done by
  // then.
  const auto close_ctx = core::Context::WithTimeout(core::Context::Background(), kShutdownBudget);
  auto closed = closer.Close(close_ctx);
  // Close fails only when the budget runs out; a step that fails is printed and the rest still
  // run. Detaching makes the guards skip their join, which could otherwise hold up the exit.
  if (!closed) {
    // The server thread may still be draining; it is left to process exit.
    http_thread.thread.detach();
    grpc_thread.thread.detach();
    // Checked first because the operator listener may be off, and detaching an empty thread
    // throws.
    if (admin_thread.thread.joinable()) admin_thread.thread.detach();
    return std::unexpected(closed.error().Wrap("closer"));
  }
  return {};
}

}  // namespace

// Turns an exception into a status, because main has no handler around this call and an escaping
// one would terminate the process. Refusals to build, such as that for a null controller, end up
// here too.
core::Status Run(const config::Config& config, const core::LoggerPtr& logger) {
  try {
    return RunApp(config, logger);
  } catch (const std::exception& e) {
    logger->Error("recovered panic on application run", {{"recovered", e.what()}});
  } catch (...) {
    logger->Error("recovered panic on application run", {{"recovered", "unknown exception"}});
  }
  // Reached only after a catch, since the try block returns on its normal path.
  return core::Fail("recovered panic on application run", core::ErrInternalError);
}

}  // namespace customer::app
