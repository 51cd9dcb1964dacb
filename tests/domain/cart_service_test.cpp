/*
 * Checks that the cart service constructor throws std::invalid_argument when a dependency is null,
 * with a message naming that dependency. A lambda turns each attempt into text, so refusals and
 * the successful build with all five arguments are compared the same way.
 */
#include "domain/cart/cart_service.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/locked_log.h"
#include "support/mocks.h"

namespace customer::domain::cart {
namespace {

TEST(CartServiceConstruction, RefusesMissingDependenciesInOrder) {
  testing::LockedLog log;
  const auto logger = log.Logger();
  const auto repository = std::make_shared<testing::MockAccountRepository>();
  const auto veltrin = peers::NewVeltrinClient(logger, {"http://127.0.0.1:1/tariff"});
  const auto discount = peers::NewDiscountClient(logger, {"127.0.0.1:1"});
  const auto wallet = std::make_shared<testing::MockWalletService>();
  // Only std::invalid_argument becomes text here; another exception type leaves the lambda and
  // fails the test. A constructor that returns yields "built", which can't match a refusal
  // message.
  const auto message = [](auto build) -> std::string {
    try {
      build();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "built";
  };
  // All five arguments are null, so getting the logger message shows the logger is checked first.
  EXPECT_EQ(message([&] { CartServiceImpl(nullptr, nullptr, nullptr, nullptr, nullptr); }),
            "logger is nil on <New (cart service)>");
  EXPECT_EQ(message([&] { CartServiceImpl(logger, nullptr, veltrin, discount, wallet); }),
            "repository is nil on <New (cart service)>");
  EXPECT_EQ(message([&] { CartServiceImpl(logger, repository, nullptr, discount, wallet); }),
            "VeltrinClient is nil on <New (cart service)>");
  EXPECT_EQ(message([&] { CartServiceImpl(logger, repository, veltrin, nullptr, wallet); }),
            "DiscountClient is nil on <New (cart service)>");
  EXPECT_EQ(message([&] { CartServiceImpl(logger, repository, veltrin, discount, nullptr); }),
            "WalletService is nil on <New (cart service)>");
  EXPECT_EQ(message([&] { CartServiceImpl(logger, repository, veltrin, discount, wallet); }),
            "built");
}

}  // namespace
}  // namespace customer::domain::cart
