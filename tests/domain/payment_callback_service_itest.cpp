// The callback service over the real account store, with the peers it depends on scripted so
// that a credit can fail and succeed later.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "domain/callback/payment_callback_service.h"
#include "domain/history/history_service.h"
#include "domain/wallet/wallet_service.h"
#include "support/mongo_fixture.h"

namespace customer::domain::callback {
namespace {

using namespace std::chrono_literals;

// Converts at 90 kopecks a minor unit, after refusing the first `failures` calls.
class ScriptedConverter final : public peers::CurrencyClient {
 public:
  explicit ScriptedConverter(int failures) : failures_(failures) {}
  core::Result<std::int64_t> Translate(const core::Context&,
                                       const peers::TranslateCurrency& request) const override {
    if (failures_.fetch_sub(1) > 0) return core::Fail("converter is down", core::ErrInternalError);
    return request.Money * 90;
  }

 private:
  mutable std::atomic<int> failures_;
};

// Keeps the records it is asked to store, or refuses them all.
class History final : public history::HistoryService {
 public:
  explicit History(bool refuse) : refuse_(refuse) {}
  core::Result<models::History> CreateHistory(const core::Context&,
                                              models::History history) override {
    if (refuse_) return core::Fail("history store is down", core::ErrInternalError);
    std::lock_guard lock(mutex_);
    records_.push_back(history);
    return history;
  }
  core::Result<models::PaginationResponse<models::History>> GetHistoryList(
      const core::Context&, const std::optional<storage::GetHistories>&) override {
    return core::Fail("not used", core::ErrMethodNotImplemented);
  }
  core::Result<std::optional<std::vector<models::TariffID>>> GetRecentTariffs(
      const core::Context&, const std::string&) override {
    return core::Fail("not used", core::ErrMethodNotImplemented);
  }
  core::Result<std::int64_t> CalculateCustomerLTV(const core::Context&, std::int64_t,
                                                  std::int64_t) override {
    return core::Fail("not used", core::ErrMethodNotImplemented);
  }
  core::Status GetHistoryByID(const core::Context&, const std::string&,
                              const std::optional<std::string>&) override {
    return core::Fail("not used", core::ErrMethodNotImplemented);
  }
  std::vector<models::History> Records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  bool refuse_;
  std::mutex mutex_;
  std::vector<models::History> records_;
};

class PaymentCallbackServiceTest : public testing::MongoFixture {
 protected:
  void SetUp() override {
    MongoFixture::SetUp();
    accounts_ = std::make_shared<storage::MongoAccountRepository>(
        storage::AccountRepositoryDeps{log_.Logger(), db_.GetCollection("accounts")});
    models::Account account;
    account.UserID = "u1";
    ASSERT_TRUE(accounts_->Insert(ctx_, account).has_value());
  }

  std::unique_ptr<PaymentCallbackServiceImpl> Build(int conversion_failures,
                                                    std::shared_ptr<History> history) {
    auto wallet = std::make_shared<wallet::WalletServiceImpl>(
        log_.Logger(), accounts_, std::make_shared<ScriptedConverter>(conversion_failures), history,
        background_);
    return std::make_unique<PaymentCallbackServiceImpl>(log_.Logger(), accounts_, wallet, history,
                                                        background_);
  }

  models::Wallet Stored() {
    auto account = accounts_->FindByUserID(ctx_, "u1");
    EXPECT_TRUE(account.has_value());
    return account ? account->Wallet : models::Wallet{};
  }

  void Settle() { ASSERT_TRUE(background_->Wait(core::Context::WithTimeout(ctx_, 10s))); }

  static PaymentEvent Paid(std::string id, std::int64_t amount, std::string currency) {
    return PaymentEvent{.Key = "payment.success",
                        .Message = "paid",
                        .PaymentID = std::move(id),
                        .UserID = "u1",
                        .Currency = std::move(currency),
                        .Amount = amount};
  }

  std::shared_ptr<storage::MongoAccountRepository> accounts_;
  std::shared_ptr<core::TaskGroup> background_ = std::make_shared<core::TaskGroup>();
};

TEST_F(PaymentCallbackServiceTest, AFailedCreditLeavesThePaymentCreditableLater) {
  auto history = std::make_shared<History>(false);
  auto service = Build(/*conversion_failures=*/1, history);

  const auto failed = service->SuccessEvent(ctx_, Paid("p1", 500, "USD"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "converter is down");
  Settle();
  EXPECT_EQ(Stored().Money, 0);
  EXPECT_EQ(Stored().LastPaymentID, "");
  EXPECT_TRUE(history->Records().empty());

  ASSERT_TRUE(service->SuccessEvent(ctx_, Paid("p1", 500, "USD")).has_value());
  ASSERT_TRUE(service->SuccessEvent(ctx_, Paid("p1", 500, "USD")).has_value());
  Settle();
  EXPECT_EQ(Stored().Money, 45000);
  EXPECT_EQ(Stored().LastPaymentID, "p1");
  EXPECT_EQ(history->Records().size(), 2u);
}

TEST_F(PaymentCallbackServiceTest, AFailedHistoryWriteAfterTheCreditStillAcknowledges) {
  auto service = Build(0, std::make_shared<History>(/*refuse=*/true));
  ASSERT_TRUE(service->SuccessEvent(ctx_, Paid("p2", 700, "RUB")).has_value());
  Settle();
  EXPECT_EQ(Stored().Money, 700);
  EXPECT_FALSE(log_.Find("failed to create history on <SuccessEvent> of <PaymentCallbackService>")
                   .is_null());
  // A failure event, whose record is its whole purpose, does report the failed write.
  const auto failure = service->FailureEvent(ctx_, Paid("p3", 1, "RUB"));
  ASSERT_FALSE(failure.has_value());
  EXPECT_TRUE(failure.error().IsType(core::ErrInternalError));
}

TEST_F(PaymentCallbackServiceTest, AnEmptyPaymentIDIsNeverCredited) {
  auto history = std::make_shared<History>(false);
  auto service = Build(0, history);
  ASSERT_TRUE(service->SuccessEvent(ctx_, Paid("", 700, "RUB")).has_value());
  Settle();
  EXPECT_EQ(Stored().Money, 0);
  EXPECT_TRUE(history->Records().empty());
  EXPECT_FALSE(
      log_.Find("payment already was executed on <SuccessEvent> of <PaymentCallbackService>")
          .is_null());
}

}  // namespace
}  // namespace customer::domain::callback
