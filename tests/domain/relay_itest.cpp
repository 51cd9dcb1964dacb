// The relay against the real database: nothing it meets stops it. An account it cannot read,
// more failing acts than a pass takes, and acts that always fail: every healthy act is
// finished, the failing ones are parked with why and listed, and one put back is finished.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "core/metrics.h"
#include "domain/settle/relay.h"
#include "domain/settle/settler.h"
#include "storage/account_repository.h"
#include "storage/history_repository.h"
#include "storage/repositories.h"
#include "support/metrics_text.h"
#include "support/mongo_fixture.h"
#include "support/wait.h"

namespace customer::domain::settle {
namespace {

using namespace std::chrono_literals;

// A broker that refuses the records of the acts it is told to, as one that keeps failing on
// them would.
class RefusingProducer final : public broker::TariffProducer {
 public:
  core::Status Send(const core::Context&, const std::string&,
                    const models::Tariff&) const override {
    return core::Fail("not used", core::ErrInternalError);
  }
  core::Status Publish(const core::Context&,
                       const std::vector<broker::Publication>& records) const override {
    std::lock_guard lock(mutex_);
    for (const auto& record : records) {
      if (refused_.contains(record.Act.substr(0, record.Act.find(':')))) {
        return core::Fail("broker refused the act", core::ErrInternalError);
      }
    }
    for (const auto& record : records) published_.insert(record.Act.substr(0, record.Act.find(':')));
    return {};
  }
  void Refuse(const std::string& act) {
    std::lock_guard lock(mutex_);
    refused_.insert(act);
  }
  void Accept(const std::string& act) {
    std::lock_guard lock(mutex_);
    refused_.erase(act);
  }
  [[nodiscard]] std::set<std::string> Published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> refused_;
  mutable std::set<std::string> published_;
};

class RelayTest : public testing::MongoFixture {
 protected:
  void SetUp() override {
    MongoFixture::SetUp();
    storage::EnsureIndexes(ctx_, log_.Logger(), db_);
    accounts_ = std::make_shared<storage::MongoAccountRepository>(
        storage::AccountRepositoryDeps{log_.Logger(), db_.GetCollection("accounts")});
    histories_ = std::make_shared<storage::MongoHistoryRepository>(
        storage::HistoryRepositoryDeps{log_.Logger(), db_.GetCollection("histories")});
    settler_ = std::make_shared<const Settler>(log_.Logger(), accounts_, histories_, producer_);
  }

  // An account whose purchase's act fell due a while ago (its request died), older the lower
  // `age_rank` is not.
  std::string Owe(const std::string& user, int age_rank) {
    models::Account account;
    account.UserID = user;
    auto inserted = accounts_->Insert(ctx_, account);
    EXPECT_TRUE(inserted.has_value());
    storage::OutboxEntry entry;
    entry.ID = storage::NewObjectID();
    entry.CreatedAt = models::Now() - std::chrono::minutes(10);
    entry.LeaseUntil = models::Now() - std::chrono::minutes(5) + std::chrono::seconds(age_rank);
    models::History purchase;
    purchase.ID = entry.ID;
    purchase.UserID = user;
    purchase.Key = "payCart";
    entry.Records.push_back({.Record = purchase, .PaymentID = {}});
    entry.Publications = {"tariff of " + user};
    auto paid = accounts_->Checkout(ctx_, user,
                                    storage::CheckoutWrite{.AccountID = inserted->ID,
                                                           .From = inserted->Wallet,
                                                           .To = inserted->Wallet,
                                                           .Cart = {},
                                                           .Entry = entry});
    EXPECT_TRUE(paid.has_value()) << paid.error().Text();
    return entry.ID;
  }

  double Metric(std::string_view name) const {
    return testing::Sample(testing::ParseSamples(metrics_.Serialize()), name).value_or(0);
  }

  std::shared_ptr<storage::MongoAccountRepository> accounts_;
  std::shared_ptr<storage::MongoHistoryRepository> histories_;
  std::shared_ptr<RefusingProducer> producer_ = std::make_shared<RefusingProducer>();
  std::shared_ptr<const Settler> settler_;
  core::Metrics metrics_;
};

TEST_F(RelayTest, NothingItMeetsStopsThePassAndActsThatKeepFailingAreParked) {
  // The longest due of all: an account whose outbox the service cannot read.
  InsertRaw("accounts", R"({"userId": "broken", "isDeleted": false,
                            "outbox": [{"id": 7, "leaseUntil": {"$date": "2020-01-01T00:00:00Z"}}]})");
  // More failing acts than one pass takes, all due before the healthy ones.
  std::set<std::string> failing;
  for (int i = 0; i < 3; ++i) {
    const auto act = Owe("failing-" + std::to_string(i), i);
    producer_->Refuse(act);
    failing.insert(act);
  }
  std::set<std::string> healthy;
  for (int i = 0; i < 3; ++i) healthy.insert(Owe("healthy-" + std::to_string(i), 10 + i));

  Relay relay(log_.Logger(), accounts_, settler_,
              RelaySettings{.Interval = 20ms, .Lease = 1h, .Batch = 2, .MaxAttempts = 3},
              &metrics_);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        relay.RunOnce(ctx_);
        return producer_->Published() == healthy && Metric("customer_outbox_parked_total") == 3;
      },
      20s, 20ms))
      << "published " << producer_->Published().size() << " of 3, parked "
      << Metric("customer_outbox_parked_total");
  EXPECT_GE(Metric("customer_outbox_undecodable_total"), 1);
  EXPECT_FALSE(log_.Find("skipped an account it cannot read on <DueOutboxEntries> of "
                         "<AccountRepository>")
                   .is_null());

  auto parked = relay.Parked(ctx_, 100);
  ASSERT_TRUE(parked.has_value()) << parked.error().Text();
  std::set<std::string> listed;
  for (const auto& p : *parked) {
    listed.insert(p.Entry.ID);
    EXPECT_NE(p.Reason.find("broker refused the act"), std::string::npos) << p.Reason;
    EXPECT_EQ(p.Entry.Attempts, 3);
    EXPECT_EQ(p.Entry.Publications.size(), 1u);
  }
  EXPECT_EQ(listed, failing);
  auto due = accounts_->DueOutboxEntries(ctx_, models::Now() + 1h, 100);
  ASSERT_TRUE(due.has_value());
  EXPECT_TRUE(due->empty()) << "a parked or finished act is still owed";

  // Put back once the broker takes it: finished like any other, and no longer listed.
  const auto& back = parked->front();
  producer_->Accept(back.Entry.ID);
  ASSERT_EQ(relay.Retry(ctx_, back.Entry.AccountID, back.Entry.ID), true);
  EXPECT_EQ(relay.Retry(ctx_, back.Entry.AccountID, back.Entry.ID), false)
      << "an act put back twice";
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        relay.RunOnce(ctx_);
        return producer_->Published().contains(back.Entry.ID);
      },
      5s, 20ms));
  auto left = relay.Parked(ctx_, 100);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->size(), 2u);
}

}  // namespace
}  // namespace customer::domain::settle
