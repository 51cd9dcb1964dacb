#pragma once

#include <memory>

#include "api/grpc/customer_controller.h"
#include "api/grpc/payment_controller.h"
#include "api/rest/account_controller.h"
#include "api/rest/cart_controller.h"
#include "api/rest/currency_controller.h"
#include "api/rest/history_controller.h"
#include "api/rest/routes.h"
#include "api/rest/wallet_controller.h"
#include "broker/kafka_client.h"
#include "broker/tariff_producer.h"
#include "config/config.h"
#include "core/bounded_executor.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "domain/account/account_service.h"
#include "domain/callback/payment_callback_service.h"
#include "domain/cart/cart_service.h"
#include "domain/currency/currency_service.h"
#include "domain/history/history_service.h"
#include "domain/payment/payment_service.h"
#include "domain/settle/settler.h"
#include "domain/wallet/wallet_service.h"
#include "grpc/served.h"
#include "peers/auth_client.h"
#include "peers/currency_client.h"
#include "peers/discount_client.h"
#include "peers/payment_client.h"
#include "peers/template_client.h"
#include "peers/veltrin_client.h"
#include "peers/verification_client.h"
#include "storage/configuration.h"
#include "storage/repositories.h"

namespace customer::app {

// The component groups built at start, bottom-up. Every member lives for the whole process
// and is shared by all request threads. Constructors that miss a dependency throw, which
// ends start-up.
struct Brokers {
  std::shared_ptr<broker::TariffProducer> TariffProducer;
};

struct Clients {
  std::shared_ptr<peers::AuthClient> AuthClient;
  std::shared_ptr<peers::VeltrinClient> VeltrinClient;
  std::shared_ptr<peers::CurrencyClient> CurrencyClient;
  std::shared_ptr<peers::DiscountClient> DiscountClient;
  std::shared_ptr<peers::PaymentClient> PaymentClient;
  std::shared_ptr<peers::VerificationClient> VerificationClient;
  std::shared_ptr<peers::TemplateClient> TemplateClient;
};

struct Services {
  std::shared_ptr<domain::history::HistoryService> HistoryService;
  std::shared_ptr<domain::account::AccountService> AccountService;
  std::shared_ptr<domain::currency::CurrencyService> CurrencyService;
  std::shared_ptr<domain::wallet::WalletService> WalletService;
  std::shared_ptr<domain::cart::CartService> CartService;
  std::shared_ptr<domain::payment::PaymentService> PaymentService;
  std::shared_ptr<domain::callback::PaymentCallbackService> PaymentCallbackService;
  // Finishes what money acts owe, for their requests and for the relay.
  std::shared_ptr<const domain::settle::Settler> Settler;
  // Publishes and removes what answered money acts still owe, off their requests' path;
  // stopped after the servers drained and before the relay and the broker.
  std::shared_ptr<core::BoundedExecutor> Finisher;
};

struct Controllers {
  // The REST controllers, in the one list the route table reads.
  api::rest::API::Controllers Rest;
  std::shared_ptr<api::grpc::CustomerController> CustomerController;
  std::shared_ptr<api::grpc::PaymentController> PaymentController;
};

// `metrics`, where a builder takes it, is where the built components record; null records nothing.
[[nodiscard]] Brokers NewBrokers(const core::LoggerPtr& logger,
                                 const std::shared_ptr<broker::KafkaClient>& kafka,
                                 core::Metrics* metrics = nullptr);
[[nodiscard]] Clients NewClients(const core::LoggerPtr& logger,
                                 const config::ServiceConfiguration& settings,
                                 core::Metrics* metrics = nullptr);
// `settings` gives the public callback address of the payment links; `money` the bounds of
// the money acts.
[[nodiscard]] Services NewServices(const core::LoggerPtr& logger,
                                   const storage::Repositories& repositories,
                                   const Clients& clients, const Brokers& brokers,
                                   const domain::payment::PaymentServiceSettings& settings,
                                   const config::MoneyConfiguration& money,
                                   core::Metrics* metrics = nullptr);
// Without `idempotency_store` the "Idempotency-Key" header is not honoured.
[[nodiscard]] Controllers NewControllers(
    const core::LoggerPtr& logger, const Services& services,
    const std::shared_ptr<storage::IdempotencyStore>& idempotency_store = nullptr);
// The REST adapter; operations whose controllers do not exist yet answer 501.
[[nodiscard]] std::shared_ptr<const api::rest::API> NewAPI(const Controllers& controllers);
// The controllers the gRPC server registers.
[[nodiscard]] grpc::ServedServices NewGRPCHandlers(const Controllers& controllers);

// The storage layer's connection settings from the configuration's database record.
[[nodiscard]] storage::Configuration StorageSettings(const config::DatabaseConfiguration& database);

}  // namespace customer::app
