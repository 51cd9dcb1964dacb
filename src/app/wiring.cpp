/*
 * Assembles the components by passing each one its dependencies at construction, and keeps no
 * state of its own. Each builder takes groups built before it, so control runs from brokers and
 * clients through services to controllers, and from there to the REST API and the gRPC handlers.
 * Components are handed on as shared pointers, so the same history service object stands behind
 * both REST and gRPC. StorageSettings is apart from that chain and only carries configuration
 * values over.
 */
#include "app/wiring.h"

namespace customer::app {

namespace {

// Spares the client builders a null check each: without metrics the client gets a default
// PeerMetrics, otherwise the one kept under the peer's name.
core::PeerMetrics PeerOf(core::Metrics* metrics, std::string_view peer) {
  return metrics ? metrics->Peer(peer) : core::PeerMetrics{};
}

}  // namespace

Brokers NewBrokers(const core::LoggerPtr& logger, const std::shared_ptr<broker::KafkaClient>& kafka,
                   core::Metrics* metrics) {
  return Brokers{
      // No topic of its own: records go to the client's default topic, the tariff topic.
      .TariffProducer = broker::NewTariffProducer(logger, kafka, "", metrics),
  };
}

// Each client gets its own peer name for metrics. The name need not match the client: calls of
// VeltrinClient are recorded under "catalogue", so look there for them.
Clients NewClients(const core::LoggerPtr& logger, const config::ServiceConfiguration& settings,
                   core::Metrics* metrics) {
  return Clients{
      .AuthClient = peers::NewAuthClient(
          logger, peers::AuthClientSettings{.User = settings.AuthMicroservice.URL.User,
                                            .Metrics = PeerOf(metrics, "auth")}),
      .VeltrinClient =
          peers::NewVeltrinClient(logger, {.TariffURL = settings.VeltrinMicroservice.URL.Tariff,
                                           .Metrics = PeerOf(metrics, "catalogue")}),
      .CurrencyClient = peers::NewCurrencyClient(
          logger, {.TranslateURL = settings.CurrencyMicroservice.URL.Translate,
                   .Metrics = PeerOf(metrics, "currency")}),
      .DiscountClient =
          peers::NewDiscountClient(logger, {.HostGRPC = settings.DiscountMicroservice.HostGRPC,
                                            .Metrics = PeerOf(metrics, "discount")}),
      .PaymentClient =
          peers::NewPaymentClient(logger, {.HostGRPC = settings.PaymentMicroservice.HostGRPC,
                                           .Metrics = PeerOf(metrics, "payment")}),
      .VerificationClient = peers::NewVerificationClient(
          logger,
          peers::VerificationClientSettings{
              .Verification = settings.VerificationMicroservice.URL.Verification,
              .Metrics = PeerOf(metrics, "verification")}),
      .TemplateClient = peers::NewTemplateClient(
          logger,
          peers::TemplateClientSettings{
              .Templategen = settings.TemplategenMicroserviceURL.URL.Templategen,
              .Metrics = PeerOf(metrics, "templategen")}),
  };
}

// The finisher's work is mostly waiting on the broker and the database, so two threads keep up
// with the acts of a busy instance; its queue bounds what waits.
constexpr std::size_t kFinisherThreads = 2;

// Every member of Services starts as a null shared pointer. Moving a block above one it depends on
// would still compile and would hand a null pointer to the constructor, so keep the order: Settler
// and Finisher before WalletService, WalletService before CartService, and both WalletService and
// HistoryService before PaymentCallbackService.
Services NewServices(const core::LoggerPtr& logger, const storage::Repositories& repositories,
                     const Clients& clients, const Brokers& brokers,
                     const domain::payment::PaymentServiceSettings& settings,
                     const config::MoneyConfiguration& money, core::Metrics* metrics) {
  // Later services take earlier ones, so they are built one after another.
  Services services;
  services.HistoryService = std::make_shared<domain::history::HistoryServiceImpl>(
      logger, repositories.HistoryRepository, clients.AuthClient, clients.VerificationClient,
      clients.TemplateClient);
  services.AccountService = std::make_shared<domain::account::AccountServiceImpl>(
      logger, repositories.AccountRepository, clients.AuthClient);
  // This service works on the stored currencies through the repository, while WalletService below
  // is given the remote CurrencyClient instead.
  services.CurrencyService = std::make_shared<domain::currency::CurrencyServiceImpl>(
      logger, repositories.CurrencyRepository);
  // Uses the same account and history repositories as WalletService, plus the tariff producer,
  // which no other service receives directly.
  services.Settler = std::make_shared<const domain::settle::Settler>(
      logger, repositories.AccountRepository, repositories.HistoryRepository,
      brokers.TariffProducer);
  // The configuration holds plain millisecond counts; wrapping them here gives them a unit, so a
  // BrokerWaitMS of 1500 becomes a wait of 1.5 seconds.
  domain::wallet::WalletServiceSettings wallet_settings;
  wallet_settings.BrokerWait = std::chrono::milliseconds(money.BrokerWaitMS);
  wallet_settings.Grace = std::chrono::milliseconds(money.OutboxGraceMS);
  wallet_settings.ForgetCreditedAfter =
      std::chrono::milliseconds(money.CreditedPaymentsRetentionMS);
  // The same executor is kept in Services and passed to WalletService, so whoever holds Services
  // can stop the very queue the wallet fills.
  services.Finisher =
      std::make_shared<core::BoundedExecutor>(kFinisherThreads, money.FinisherQueue);
  services.WalletService = std::make_shared<domain::wallet::WalletServiceImpl>(
      logger, repositories.AccountRepository, clients.CurrencyClient,
      repositories.HistoryRepository, services.Settler, wallet_settings, metrics,
      services.Finisher);
  // Takes the WalletService object built above, so cart and wallet requests go through one
  // instance; only the item limit comes from the money settings.
  services.CartService = std::make_shared<domain::cart::CartServiceImpl>(
      logger, repositories.AccountRepository, clients.VeltrinClient, clients.DiscountClient,
      services.WalletService, domain::cart::CartServiceSettings{.MaxItems = money.CartMaxItems});
  services.PaymentService = std::make_shared<domain::payment::PaymentServiceImpl>(
      logger, settings, clients.PaymentClient, clients.AuthClient);
  // Shares the wallet and history services with the REST side, so payment callbacks act through
  // the same objects as customer requests.
  services.PaymentCallbackService = std::make_shared<domain::callback::PaymentCallbackServiceImpl>(
      logger, repositories.AccountRepository, services.WalletService, services.HistoryService);
  return services;
}

// Without a store the idempotency entry is a null pointer rather than a guard that does nothing,
// so code that reads this list has to allow for null there.
Controllers NewControllers(const core::LoggerPtr& logger, const Services& services,
                           const std::shared_ptr<storage::IdempotencyStore>& idempotency_store) {
  return Controllers{
      .Rest =
          {
              .account =
                  std::make_shared<api::rest::AccountController>(logger, services.AccountService),
              .currency =
                  std::make_shared<api::rest::CurrencyController>(logger, services.CurrencyService),
              .history =
                  std::make_shared<api::rest::HistoryController>(logger, services.HistoryService),
              .wallet = std::make_shared<api::rest::WalletController>(
                  logger, services.WalletService, services.PaymentService),
              .cart = std::make_shared<api::rest::CartController>(logger, services.CartService),
              .idempotency = idempotency_store ? std::make_shared<api::rest::IdempotencyGuard>(
                                                     logger, idempotency_store)
                                               : nullptr,
          },
      .CustomerController =
          std::make_shared<api::grpc::CustomerController>(logger, services.HistoryService),
      .PaymentController =
          std::make_shared<api::grpc::PaymentController>(logger, services.PaymentCallbackService),
  };
}

std::shared_ptr<const api::rest::API> NewAPI(const Controllers& controllers) {
  return api::rest::API::New(controllers.Rest);
}

// Hands over the controllers already built, so the gRPC server shares ownership of them with the
// Controllers group.
grpc::ServedServices NewGRPCHandlers(const Controllers& controllers) {
  return {controllers.PaymentController, controllers.CustomerController};
}

// Copies field by field without converting anything, so both timeouts stay in milliseconds. A
// setting added to storage::Configuration must be named here as well, or it keeps its default
// whatever the configuration says; the names must also follow the order in which that struct
// declares them.
storage::Configuration StorageSettings(const config::DatabaseConfiguration& database) {
  return storage::Configuration{.Host = database.Host,
                                .Port = database.Port,
                                .User = database.User,
                                .Password = database.Password,
                                .Auth = database.Auth,
                                .AuthMechanism = database.AuthMechanism,
                                .DatabaseName = database.DatabaseName,
                                .ConnectTimeoutMS = database.ConnectTimeoutMS,
                                .SocketTimeoutMS = database.SocketTimeoutMS,
                                .MaxPoolSize = database.MaxPoolSize};
}

}  // namespace customer::app
