#include "app/wiring.h"

namespace customer::app {

Clients NewClients(const core::LoggerPtr& logger, const config::ServiceConfiguration& settings) {
  return Clients{
      .AuthClient = peers::NewAuthClient(logger, &settings.AuthMicroservice.URL),
      .VerificationClient =
          peers::NewVerificationClient(logger, &settings.VerificationMicroservice.URL),
      .TemplateClient = std::make_shared<peers::HTTPTemplateClient>(
          logger, settings.TemplategenMicroserviceURL.URL),
  };
}

Services NewServices(const core::LoggerPtr& logger, const storage::Repositories& repositories,
                     const Clients& clients) {
  return Services{
      .HistoryService = std::make_shared<domain::history::HistoryServiceImpl>(
          logger, repositories.HistoryRepository, clients.AuthClient, clients.VerificationClient,
          clients.TemplateClient),
      .AccountService = std::make_shared<domain::account::AccountService>(
          logger, domain::account::AccountRepositoryOf(repositories.AccountRepository),
          domain::account::AuthClientOf(clients.AuthClient)),
      .CurrencyService = std::make_shared<domain::currency::CurrencyService>(
          logger, domain::currency::CurrencyRepositoryOf(repositories.CurrencyRepository)),
  };
}

Controllers NewControllers(const core::LoggerPtr& logger, const Services& services) {
  return Controllers{
      .AccountController = std::make_shared<api::rest::AccountController>(
          logger, api::rest::AccountServiceOf(services.AccountService)),
      .CurrencyController = std::make_shared<api::rest::CurrencyController>(
          logger, api::rest::CurrencyServiceOf(services.CurrencyService)),
      .HistoryController =
          std::make_shared<api::rest::HistoryController>(logger, services.HistoryService),
      .CustomerController =
          std::make_shared<api::grpc::CustomerController>(logger, services.HistoryService),
  };
}

std::shared_ptr<http::API> NewAPI(const Controllers& controllers) {
  return http::API::New(http::API::Controllers{
      .account = controllers.AccountController,
      .currency = controllers.CurrencyController,
      .cart = http::UnimplementedCartController(),
      .wallet = http::UnimplementedWalletController(),
      .history = controllers.HistoryController,
  });
}

grpc::Handlers NewGRPCHandlers(const Controllers& controllers) {
  return grpc::Handlers{
      .PaymentController = nullptr,
      .CustomerController = controllers.CustomerController,
  };
}

}  // namespace customer::app
