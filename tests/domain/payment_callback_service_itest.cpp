// The callback service over the real account and history stores, with the peers it depends
// on scripted so that a credit can fail and succeed later.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "domain/callback/payment_callback_service.h"
#include "domain/history/history_service.h"
#include "domain/settle/relay.h"
#include "domain/settle/settler.h"
#include "domain/wallet/wallet_service.h"
#include "storage/history_repository.h"
#include "storage/repositories.h"
#include "support/accepting_producer.h"
#include "support/mongo_fixture.h"
#include "support/recording_history.h"
#include "support/wait.h"

namespace customer::domain::callback {
namespace {

using namespace std::chrono_literals;

// Converts at 90 kopecks a minor unit, after refusing the first `failures` calls.
class ScriptedConverter final : public peers::CurrencyClient {
 public:
  explicit ScriptedConverter(int failures) : failures_(failures) {}
  core::Result<std::int64_t> Translate(const core::Context&,
                                       const peers::TranslateCurrency& request) const override {
    // fetch_sub hands back the count from before the decrement: built with 1, the first call sees
    // 1 and fails, the second sees 0 and converts. Later calls push the count below zero, which
    // still converts.
    if (failures_.fetch_sub(1) > 0) return core::Fail("converter is down", core::ErrInternalError);
    return request.Money * 90;
  }

 private:
  // Mutable because Translate is const in the interface and yet has to use up one failure per
  // call.
  mutable std::atomic<int> failures_;
};

// The real history store, whose record inserts fail while `down` is set (as a database that
// went away between the credit's write and its records does).
class FlakyHistories final : public storage::HistoryRepository {
 public:
  explicit FlakyHistories(std::shared_ptr<storage::HistoryRepository> inner)
      : inner_(std::move(inner)) {}
  // Plain inserts ignore `down`; the switch cuts off InsertOnce alone.
  core::Result<models::History> Insert(const core::Context& c, models::History h) override {
    return inner_->Insert(c, std::move(h));
  }
  core::Result<bool> InsertOnce(const core::Context& c, const storage::OutboxRecord& r) override {
    // Refuses before the inner store is touched, so a failed insert leaves no record behind. The
    // reads below stay open, which lets a test look at the store during the outage.
    if (down) return core::Fail("database is down", core::ErrInternalError);
    return inner_->InsertOnce(c, r);
  }
  core::Result<bool> HasTopUp(const core::Context& c, std::string_view id) override {
    return inner_->HasTopUp(c, id);
  }
  core::Result<std::optional<storage::TopUpRecord>> TopUpOf(const core::Context& c,
                                                            std::string_view id) override {
    return inner_->TopUpOf(c, id);
  }
  core::Result<bool> RecordExists(const core::Context& c, std::string_view id) override {
    return inner_->RecordExists(c, id);
  }
  core::Result<std::vector<std::string>> TopUpsRecordedBefore(const core::Context& c,
                                                              const std::vector<std::string>& ids,
                                                              models::Timestamp before) override {
    return inner_->TopUpsRecordedBefore(c, ids, before);
  }
  core::Result<std::vector<models::History>> FindMany(const core::Context& c,
                                                      const storage::GetHistories& q) override {
    return inner_->FindMany(c, q);
  }
  core::Result<std::int64_t> CountAll(const core::Context& c,
                                      const storage::GetHistories& q) override {
    return inner_->CountAll(c, q);
  }
  core::Result<std::optional<std::vector<models::TariffID>>> GetRecentTariffs(
      const core::Context& c, std::string_view u) override {
    return inner_->GetRecentTariffs(c, u);
  }
  core::Result<models::ReportHistory> GetHistoryByID(const core::Context& c,
                                                     std::string_view id) override {
    return inner_->GetHistoryByID(c, id);
  }
  core::Result<std::unordered_map<std::string, std::int64_t>> GetDocNumber(
      const core::Context& c, std::string_view u) override {
    return inner_->GetDocNumber(c, u);
  }
  core::Result<std::int64_t> CalculateCustomerLTV(const core::Context& c, std::int64_t from,
                                                  std::int64_t to) override {
    return inner_->CalculateCustomerLTV(c, from, to);
  }

  // Public so that a test can flip it between two calls on a service that is already built.
  std::atomic<bool> down = false;

 private:
  std::shared_ptr<storage::HistoryRepository> inner_;
};

// Every service a test builds, and the relay, work on the same accounts_, histories_ and settler_,
// so one `down` flag reaches all of them and the assertions read the stores the services wrote to.
class PaymentCallbackServiceTest : public testing::MongoFixture {
 protected:
  void SetUp() override {
    MongoFixture::SetUp();
    accounts_ = std::make_shared<storage::MongoAccountRepository>(
        storage::AccountRepositoryDeps{log_.Logger(), db_.GetCollection("accounts")});
    // Kept under its concrete type rather than the interface, since tests need to reach `down`.
    histories_ = std::make_shared<FlakyHistories>(std::make_shared<storage::MongoHistoryRepository>(
        storage::HistoryRepositoryDeps{log_.Logger(), db_.GetCollection("histories")}));
    settler_ = std::make_shared<const settle::Settler>(
        log_.Logger(), accounts_, histories_, std::make_shared<testing::AcceptingProducer>());
    // The unique key on top-up records' payment ids, as the service creates it at start.
    storage::EnsureIndexes(ctx_, log_.Logger(), db_);
    // The one account all events below are addressed to. A failed insert is fatal here, and
    // GoogleTest then skips the test body instead of running it without an account.
    models::Account account;
    account.UserID = "u1";
    ASSERT_TRUE(accounts_->Insert(ctx_, account).has_value());
  }

  // Makes a fresh converter with its own failure count over the shared stores. Tests that pay in
  // RUB pass 0 failures; settings left out keep the wallet service's defaults.
  std::unique_ptr<PaymentCallbackServiceImpl> Build(int conversion_failures,
                                                    wallet::WalletServiceSettings settings = {}) {
    auto wallet = std::make_shared<wallet::WalletServiceImpl>(
        log_.Logger(), accounts_, std::make_shared<ScriptedConverter>(conversion_failures),
        histories_, settler_, settings);
    // The callback service gets a separate history double that is given no handle on histories_.
    // What Records() finds therefore arrived through the wallet service and the settler.
    return std::make_unique<PaymentCallbackServiceImpl>(
        log_.Logger(), accounts_, wallet, std::make_shared<testing::RecordingHistory>());
  }

  // Reads the account anew on each call, so expectations see what was written and not a cached
  // copy. It uses EXPECT because ASSERT needs a void function; after a failed read the caller gets
  // a default account, so look at that failure first.
  models::Account Stored() {
    auto account = accounts_->FindByUserID(ctx_, "u1");
    EXPECT_TRUE(account.has_value());
    return account ? *account : models::Account{};
  }

  std::vector<models::History> Records() {
    // One page of 100 is enough to see everything: the largest count expected below is 4.
    auto found = histories_->FindMany(
        ctx_, storage::GetHistories{.Pagination = {.Page = 1, .Limit = 100}, .UserID = "u1"});
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::vector<models::History>{};
  }

  static PaymentEvent Paid(std::string id, std::int64_t amount, std::string currency) {
    return PaymentEvent{.Key = "payment.success",
                        .Message = "paid",
                        .PaymentID = std::move(id),
                        .UserID = "u1",
                        .Currency = std::move(currency),
                        .Amount = amount};
  }

  // Not wrapped like the histories: during the scripted outage the credit itself still goes
  // through and only its records are lost.
  std::shared_ptr<storage::MongoAccountRepository> accounts_;
  std::shared_ptr<FlakyHistories> histories_;
  std::shared_ptr<const settle::Settler> settler_;
};

TEST_F(PaymentCallbackServiceTest, AFailedCreditLeavesThePaymentCreditableLater) {
  auto service = Build(/*conversion_failures=*/1);

  // Uses up the single scripted failure. The checks below pin that a refused conversion leaves
  // neither money, nor a payment id, nor a record, so the gateway's next delivery starts clean.
  const auto failed = service->SuccessEvent(ctx_, Paid("p1", 500, "USD"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "converter is down");
  EXPECT_EQ(Stored().Wallet.Money, 0);
  EXPECT_EQ(Stored().Wallet.LastPaymentID, "");
  EXPECT_TRUE(Records().empty());

  ASSERT_TRUE(service->SuccessEvent(ctx_, Paid("p1", 500, "USD")).has_value());
  // The same payment delivered once more after it was credited. The converter would succeed now,
  // so a second credit would show as 90000.
  ASSERT_TRUE(service->SuccessEvent(ctx_, Paid("p1", 500, "USD")).has_value());
  // 500 minor units at 90 each, credited once.
  EXPECT_EQ(Stored().Wallet.Money, 45000);
  EXPECT_EQ(Stored().Wallet.LastPaymentID, "p1");
  EXPECT_EQ(Records().size(), 2u) << "the top-up record and the event's record";
}

// The database goes between the credit's write and its records: the gateway is still told
// yes (the money is credited), a redelivery credits nothing, and the relay stores both records
// once the database is back.
TEST_F(PaymentCallbackServiceTest, RecordsLostToAnOutageAfterTheCreditAreStoredByTheRelay) {
  // The short grace makes the unfinished act due for the relay almost at once instead of after the
  // default wait.
  auto service = Build(0, {.Grace = 1ms});
  histories_->down = true;
  ASSERT_TRUE(service->SuccessEvent(ctx_, Paid("p2", 700, "RUB")).has_value());
  // RUB is credited as it stands; through the converter 700 would have become 63000.
  EXPECT_EQ(Stored().Wallet.Money, 700);
  ASSERT_TRUE(service->SuccessEvent(ctx_, Paid("p2", 700, "RUB")).has_value());
  EXPECT_EQ(Stored().Wallet.Money, 700) << "a redelivery credited again";
  histories_->down = false;
  // The store coming back writes nothing by itself; the records appear only after the relay's pass
  // below. This also shows that the redelivery left none.
  EXPECT_TRUE(Records().empty());

  // The stored lease keeps milliseconds only, so a relay in the same millisecond as the
  // grace's end would rightly find nothing due yet.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        // A failed read counts as not due yet and is tried again. Looking does not claim the act:
        // the relay still finds it afterwards.
        auto due = accounts_->DueOutboxEntries(ctx_, models::Now(), 10);
        return due && !due->empty();
      },
      5s));
  settle::Relay relay(log_.Logger(), accounts_, settler_, settle::RelaySettings{});
  // One act carries both records, so the pass reports 1 while two records appear.
  EXPECT_EQ(relay.RunOnce(ctx_), 1);
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(relay.RunOnce(ctx_), 0) << "nothing left to finish";
  EXPECT_EQ(Records().size(), 2u);
}

// Once a payment's top-up record is old enough its id leaves the account's guard, and a late
// redelivery is recognised by the record instead.
TEST_F(PaymentCallbackServiceTest, AReplayAfterTheGuardForgotThePaymentIsRecognisedByItsRecord) {
  // With no age to wait for and none to keep, the guard may drop a payment's id as soon as its
  // record allows it.
  auto service = Build(0, {.ForgetCreditedAfter = 0ms, .KeepCredited = 0});
  ASSERT_TRUE(service->SuccessEvent(ctx_, Paid("p3", 300, "RUB")).has_value());
  ASSERT_TRUE(service->SuccessEvent(ctx_, Paid("p4", 200, "RUB")).has_value());
  // Two payments were credited and at most one id remains, so at least one replay below has to be
  // caught by its record.
  EXPECT_LE(Stored().CreditedPayments.size(), 1u) << "the guard keeps what it may drop";
  for (const auto* id : {"p3", "p4"}) {
    // Both rounds fail on the same line, so the trace names the payment.
    SCOPED_TRACE(id);
    // The replay of p4 carries 300 although it was credited with 200: a payment is recognised by
    // its id, whatever the amount.
    ASSERT_TRUE(service->SuccessEvent(ctx_, Paid(id, 300, "RUB")).has_value());
  }
  // 300 and 200, each credited once; either replay getting through would add 300.
  EXPECT_EQ(Stored().Wallet.Money, 500) << "a forgotten payment was credited again";
  // Two payments with two records each; the replays add none.
  EXPECT_EQ(Records().size(), 4u);
}

TEST_F(PaymentCallbackServiceTest, AnEmptyPaymentIDIsNeverCredited) {
  auto service = Build(0);
  // The event is answered with success although nothing is credited, and the only trace is the log
  // line checked below, the same one that names an already executed payment.
  ASSERT_TRUE(service->SuccessEvent(ctx_, Paid("", 700, "RUB")).has_value());
  EXPECT_EQ(Stored().Wallet.Money, 0);
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(
      log_.Find("payment already was executed on <SuccessEvent> of <PaymentCallbackService>")
          .is_null());
}

}  // namespace
}  // namespace customer::domain::callback
