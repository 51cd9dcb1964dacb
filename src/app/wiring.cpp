#include "app/wiring.h"

namespace customer::app {

Clients NewClients(const core::LoggerPtr& logger, const config::ServiceConfiguration& settings) {
  return Clients{
      .AuthClient = peers::NewAuthClient(logger, &settings.AuthMicroservice.URL),
      .VerificationClient =
          peers::NewVerificationClient(logger, &settings.VerificationMicroservice.URL),
  };
}

Services NewServices(const core::LoggerPtr& logger, const storage::Repositories& repositories,
                     const Clients& clients) {
  return Services{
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
  };
}

std::shared_ptr<http::API> NewAPI(const Controllers& controllers) {
  return http::API::New(http::API::Controllers{
      .account = controllers.AccountController,
      .currency = controllers.CurrencyController,
      .cart = http::UnimplementedCartController(),
      .wallet = http::UnimplementedWalletController(),
      .history = http::UnimplementedHistoryController(),
  });
}

}  // namespace customer::app
