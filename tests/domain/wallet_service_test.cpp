/*
 * Drives the wallet service over mocked repositories and a mocked converter, to reach outcomes
 * that are hard to bring about with real ones: a chosen number of lost writes, and converted
 * amounts of the wrong sign. One suite scripts Checkout to fail a given number of times and then
 * reads the conflict counters from the serialized metrics. The other lets the converter answer
 * nonsense and forbids both wallet writes. A real settler sits on the same mocks in both, and the
 * expectations are set before the service is called.
 */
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

// The balance of 1000 covers the debits made here, so no failure comes from a lack of funds. With
// the wallet in the internal currency, the conflict test needs no conversion and can leave its
// converter mock without expectations.
models::Account Rich() {
  models::Account account;
  account.ID = "a1";
  account.UserID = "u1";
  account.Wallet.Currency = kInternalCurrency;
  account.Wallet.Money = 1000;
  return account;
}

// The last two fields are the expected counter values, doubles because metric samples are compared
// as such.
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

// Exercises the write loop with three attempts and a back-off of one millisecond, so that even the
// case that uses up every attempt ends quickly.
TEST_P(WalletConflictMetricsTest, CountsRetriedAndGivenUp) {
  const auto& c = GetParam();
  testing::LockedLog log;
  const auto repository = std::make_shared<testing::MockAccountRepository>();
  auto& write = EXPECT_CALL(*repository, Checkout(_, _, _));
  // A copy that the action below counts down, since the test parameter itself is const.
  int conflicts = c.conflicts;
  write.WillRepeatedly(
      [&conflicts](const core::Context&, std::string_view,
                   const storage::CheckoutWrite& change) -> core::Result<models::Account> {
        // Tested before it is decremented: starting at 1, the first write fails and the second
        // succeeds. Starting at 99, it outlasts all three attempts.
        if (conflicts-- > 0)
          return core::Fail(core::Error::Tagged(storage::ErrChangedConcurrently));
        // Answers with the wallet the service asked to store, as a successful write would.
        auto account = Rich();
        account.Wallet = change.To;
        return account;
      });
  // Every read between attempts finds the same rich account and no entry of this act, so the
  // service has reason to try the write again.
  EXPECT_CALL(*repository, FindWithAct(_, _, _))
      .WillRepeatedly(Return(storage::ActLookup{.Account = Rich(), .HoldsEntry = false}));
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

  // The counters are read from the serialized text, so the metric name and the result label are
  // checked along with the numbers.
  const auto samples = testing::ParseSamples(metrics.Serialize());
  EXPECT_EQ(testing::Sample(samples, "customer_wallet_conflicts_total", {{"result", "retried"}}),
            c.retried);
  EXPECT_EQ(testing::Sample(samples, "customer_wallet_conflicts_total", {{"result", "gave_up"}}),
            c.gave_up);
}

// With every write failing, attempts one and two count as retried and the third as given up, hence
// 2 and 1.
INSTANTIATE_TEST_SUITE_P(Conflicts, WalletConflictMetricsTest,
                         ::testing::Values(ConflictCase{"none", 0, true, 0, 0},
                                           ConflictCase{"one", 1, true, 1, 0},
                                           ConflictCase{"every_attempt", 99, false, 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// One wrong converter answer and the direction of the act that receives it.
struct ConversionCase {
  const char* name;
  bool credit;                // a top-up of 500 USD, else a debit of 500 from a USD wallet
  std::int64_t converted;     // what the converter answers
};

// A converter that answers zero or less for a positive payment, or a negative amount for a
// debit, is wrong: nothing is written on its word, and the failure says why.
class WalletConversionSignTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(WalletConversionSignTest, RefusesWithNothingWritten) {
  const auto& c = GetParam();
  testing::LockedLog log;
  const auto repository = std::make_shared<testing::MockAccountRepository>();
  // These two calls are the ways a top-up and a debit change the wallet, so forbidding both proves
  // that the refusal comes before the write.
  EXPECT_CALL(*repository, Credit(_, _, _)).Times(0);
  EXPECT_CALL(*repository, Checkout(_, _, _)).Times(0);
  // No payment owed and, below, no earlier top-up record: the payment looks new, so the service
  // goes on to the conversion instead of stopping at a duplicate.
  EXPECT_CALL(*repository, FindOwingPayment(_, _))
      .WillRepeatedly(Return(std::optional<storage::PaymentOwed>()));
  const auto histories = std::make_shared<testing::MockHistoryRepository>();
  EXPECT_CALL(*histories, TopUpOf(_, _))
      .WillRepeatedly(Return(std::optional<storage::TopUpRecord>()));
  const auto currency = std::make_shared<testing::MockCurrencyClient>();
  EXPECT_CALL(*currency, Translate(_, _)).WillRepeatedly(Return(c.converted));
  const auto settler = std::make_shared<const settle::Settler>(
      log.Logger(), repository, histories, std::make_shared<testing::MockTariffProducer>());
  WalletServiceImpl service(log.Logger(), repository, currency, histories, settler);

  auto account = Rich();
  core::Result<models::Account> result;
  if (c.credit) {
    // The wallet stays in the internal currency while the payment is in USD, which makes the
    // conversion necessary.
    result = service.ReplenishAccountWallet(
        core::Context::Background(),
        ReplenishAccountWallet{.Cash = 500, .Currency = "USD", .PaymentID = "p", .Account = account});
  } else {
    // Switched to USD so that the debit has to be converted for the cash part. Money is still
    // 1000, enough for 500, so the funds check cannot be what refuses it.
    account.Wallet.Currency = "USD";
    account.Wallet.Cash = 10;
    result = service.WithdrawAccountWalletMoney(core::Context::Background(),
                                                WithdrawAccountWallet{.Money = 500, .Account = account});
  }
  ASSERT_FALSE(result.has_value());
  // The wording differs because the limits differ: a credit must be above zero, a debit only not
  // below it.
  EXPECT_NE(result.error().Text().find(c.credit ? "is not positive" : "is negative"),
            std::string::npos)
      << result.error().Text();
}

// Zero appears for the credit only, because a debit is refused here just for a negative answer.
INSTANTIATE_TEST_SUITE_P(Signs, WalletConversionSignTest,
                         ::testing::Values(ConversionCase{"credit_to_zero", true, 0},
                                           ConversionCase{"credit_to_negative", true, -500},
                                           ConversionCase{"debit_to_negative", false, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace customer::domain::wallet
