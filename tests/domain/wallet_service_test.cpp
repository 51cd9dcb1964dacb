#include "domain/wallet/wallet_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/errors.h"
#include "support/locked_log.h"
#include "support/metrics_text.h"
#include "support/mocks.h"

namespace customer::domain::wallet {
namespace {

using ::testing::_;
using ::testing::Return;

models::Account Rich() {
  models::Account account;
  account.ID = "a1";
  account.UserID = "u1";
  account.Wallet.Currency = kInternalCurrency;
  account.Wallet.Money = 1000;
  return account;
}

struct ConflictCase {
  const char* name;
  int conflicts;  // writes that meet a concurrent change before one goes through
  bool debited;
  double retried;
  double gave_up;
};

// Every conflict the write loop meets is counted once, as retried while attempts are left and
// as given up on the last one.
class WalletConflictMetricsTest : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(WalletConflictMetricsTest, CountsRetriedAndGivenUp) {
  const auto& c = GetParam();
  testing::LockedLog log;
  const auto repository = std::make_shared<testing::MockAccountRepository>();
  auto& write = EXPECT_CALL(*repository, Checkout(_, _, _));
  int conflicts = c.conflicts;
  write.WillRepeatedly(
      [&conflicts](const core::Context&, std::string_view,
                   const storage::CheckoutWrite& change) -> core::Result<models::Account> {
        if (conflicts-- > 0)
          return core::Fail(core::Error::Tagged(storage::ErrChangedConcurrently));
        auto account = Rich();
        account.Wallet = change.To;
        return account;
      });
  EXPECT_CALL(*repository, FindByUserID(_, _)).WillRepeatedly(Return(Rich()));
  EXPECT_CALL(*repository, RemoveOutboxEntry(_, _, _)).WillRepeatedly(Return(core::Status{}));
  const auto histories = std::make_shared<testing::MockHistoryRepository>();
  EXPECT_CALL(*histories, InsertOnce(_, _)).WillRepeatedly(Return(true));
  const auto producer = std::make_shared<testing::MockTariffProducer>();
  const auto settler =
      std::make_shared<const settle::Settler>(log.Logger(), repository, histories, producer);
  core::Metrics metrics;
  WalletServiceImpl service(
      log.Logger(), repository, std::make_shared<testing::MockCurrencyClient>(), histories, settler,
      WalletServiceSettings{.MaxAttempts = 3, .BackoffStep = std::chrono::milliseconds(1)},
      &metrics);

  const auto debited = service.WithdrawAccountWalletMoney(
      core::Context::Background(), WithdrawAccountWallet{.Money = 10, .Account = Rich()});
  EXPECT_EQ(debited.has_value(), c.debited);

  const auto samples = testing::ParseSamples(metrics.Serialize());
  EXPECT_EQ(testing::Sample(samples, "customer_wallet_conflicts_total", {{"result", "retried"}}),
            c.retried);
  EXPECT_EQ(testing::Sample(samples, "customer_wallet_conflicts_total", {{"result", "gave_up"}}),
            c.gave_up);
}

INSTANTIATE_TEST_SUITE_P(Conflicts, WalletConflictMetricsTest,
                         ::testing::Values(ConflictCase{"none", 0, true, 0, 0},
                                           ConflictCase{"one", 1, true, 1, 0},
                                           ConflictCase{"every_attempt", 99, false, 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace customer::domain::wallet
