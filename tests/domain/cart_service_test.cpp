#include "domain/cart/cart_service.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "broker/tariff_broker_service.h"
#include "domain/captured_log.h"
#include "support/mocks.h"

namespace customer::domain::cart {
namespace {

// Publishes nothing; only its presence matters here.
class IdleBroker final : public broker::TariffBrokerService {
 public:
  core::Status Send(const core::Context&, const std::string&,
                    const models::Tariff*) const override {
    return {};
  }
  std::vector<core::Error> SendMany(const core::Context&, const std::string&,
                                    const std::vector<models::Tariff>&) const override {
    return {};
  }
  std::vector<models::Privilege> Read(const core::Context&) const override { return {}; }
};

TEST(CartServiceConstruction, RefusesMissingDependenciesInOrder) {
  testing::CapturedLog log;
  const auto logger = log.Logger();
  const auto repository = std::make_shared<testing::MockAccountRepository>();
  const auto veltrin = peers::NewVeltrinClient(logger, {"http://127.0.0.1:1/tariff"});
  const auto discount = peers::NewDiscountClient(logger, {"127.0.0.1:1"});
  const auto wallet = std::make_shared<testing::MockWalletService>();
  const std::shared_ptr<history::HistoryService> history;  // checked after the wallet
  const auto broker = std::make_shared<IdleBroker>();
  const auto background = std::make_shared<core::TaskGroup>();
  const auto message = [](auto build) -> std::string {
    try {
      build();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "built";
  };
  EXPECT_EQ(message([&] {
              CartServiceImpl(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
            }),
            "logger is nil on <New (cart service)>");
  EXPECT_EQ(message([&] {
              CartServiceImpl(logger, nullptr, veltrin, discount, wallet, history, broker,
                              background);
            }),
            "repository is nil on <New (cart service)>");
  EXPECT_EQ(message([&] {
              CartServiceImpl(logger, repository, nullptr, discount, wallet, history, broker,
                              background);
            }),
            "VeltrinClient is nil on <New (cart service)>");
  EXPECT_EQ(message([&] {
              CartServiceImpl(logger, repository, veltrin, nullptr, wallet, history, broker,
                              background);
            }),
            "DiscountClient is nil on <New (cart service)>");
  EXPECT_EQ(message([&] {
              CartServiceImpl(logger, repository, veltrin, discount, nullptr, history, broker,
                              background);
            }),
            "WalletService is nil on <New (cart service)>");
  EXPECT_EQ(message([&] {
              CartServiceImpl(logger, repository, veltrin, discount, wallet, nullptr, broker,
                              background);
            }),
            "HistoryService is nil on <New (cart service)>");
}

}  // namespace
}  // namespace customer::domain::cart
