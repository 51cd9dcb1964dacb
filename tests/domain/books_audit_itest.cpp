// The books audit against the real database, over accounts whose money moved through the
// wallet service itself, and a few changed behind its back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "core/metrics.h"
#include "domain/books/books_audit.h"
#include "domain/settle/settler.h"
#include "domain/wallet/wallet_service.h"
#include "storage/account_repository.h"
#include "storage/books_reader.h"
#include "storage/find.h"
#include "storage/history_repository.h"
#include "storage/outbox.h"
#include "support/accepting_producer.h"
#include "support/metrics_text.h"
#include "support/mongo_fixture.h"
#include "support/seed_wallet.h"
#include "support/test_env.h"

namespace customer::domain::books {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;

// The wallet service writes the accounts and histories collections and the audit's reader reads
// the same two, so a test moves money through wallet_ and then asks the audit. Money changed with
// Update goes round the service and leaves no record.
class BooksAuditTest : public testing::MongoFixture {
 protected:
  void SetUp() override {
    MongoFixture::SetUp();
    accounts_ = std::make_shared<storage::MongoAccountRepository>(
        storage::AccountRepositoryDeps{log_.Logger(), db_.GetCollection("accounts")});
    histories_ = std::make_shared<storage::MongoHistoryRepository>(
        storage::HistoryRepositoryDeps{log_.Logger(), db_.GetCollection("histories")});
    auto settler = std::make_shared<const settle::Settler>(
        log_.Logger(), accounts_, histories_, std::make_shared<testing::AcceptingProducer>());
    // Every amount is in roubles: no conversion is asked for, so no converter answers.
    wallet_ = std::make_unique<wallet::WalletServiceImpl>(
        log_.Logger(), accounts_,
        peers::NewCurrencyClient(log_.Logger(),
                                 {.TranslateURL = "http://127.0.0.1:1/change", .Metrics = {}}),
        histories_, settler, wallet::WalletServiceSettings{});
    reader_ = storage::NewBooksReader({.Logger = log_.Logger(),
                                       .Accounts = db_.GetCollection("accounts"),
                                       .Histories = db_.GetCollection("histories")});
  }

  // The default pause of zero keeps a pass of several pages from sleeping between them. The audit
  // is handed a pointer to metrics_, so it must not outlive the fixture.
  std::unique_ptr<BooksAudit> Audit(AuditSettings settings = {.Pause = 0ms}) {
    return std::make_unique<BooksAudit>(log_.Logger(), reader_, settings, &metrics_);
  }

  // Returns an empty account after a failed insert: a function with a return value cannot use
  // ASSERT, so the failure is recorded and the test runs on.
  models::Account Account(const std::string& user) {
    models::Account account;
    account.UserID = user;
    auto inserted = accounts_->Insert(ctx_, account);
    EXPECT_TRUE(inserted.has_value());
    return inserted ? *inserted : models::Account{};
  }

  models::Account Fresh(const std::string& user) {
    auto account = accounts_->FindByUserID(ctx_, user);
    EXPECT_TRUE(account.has_value());
    return account ? *account : models::Account{};
  }

  // The payment ID is new on each call, so two top-ups of one user are two payments. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  void TopUp(const std::string& user, std::int64_t amount) {
    auto credited =
        wallet_->ReplenishAccountWallet(ctx_, {.Cash = amount,
                                               .Currency = "RUB",
                                               .PaymentID = testing::UniqueName("payment"),
                                               .Account = Fresh(user),
                                               .Records = {}});
    ASSERT_TRUE(credited.has_value()) << credited.error().Text();
  }

  // The price goes in twice, as the money taken and as the price in the record's details. The
  // audit compares the wallet's spent with the recorded prices, so the two must be the same for
  // the books to agree.
  void Buy(const std::string& user, std::int64_t price) {
    models::History purchase;
    purchase.Key = models::kHistoryKeyPayCart;
    purchase.Comment = "Успешная оплата корзины";
    auto details = models::PayCartRawDetails({}, price);
    ASSERT_TRUE(details.has_value());
    purchase.RawDetails = *details;
    auto paid = wallet_->WithdrawAccountWalletMoney(
        ctx_, {.Money = price, .Account = Fresh(user), .Purchase = purchase, .Publications = {}});
    ASSERT_TRUE(paid.has_value()) << paid.error().Text();
  }

  // A customer with two top-ups and two purchases, all through the service.
  void Customer(const std::string& user) {
    // The order matters: 5000 less 1020 leaves 3980, too little for the 4000 purchase until the
    // 300 brings it to 4280. The wallet ends with deposits 5300, spent 5020 and money 280, the
    // figures the tests below rely on.
    Account(user);
    TopUp(user, 5000);
    Buy(user, 1020);
    TopUp(user, 300);
    Buy(user, 4000);
  }

  // Appends an unfinished act to the user's outbox directly, `age` old; `extra` adds keys to
  // the entry (as the relay marks one it set aside).
  // An act owed since `age` ago; with `parked`, one the relay set aside after failing.
  void PlantEntry(const std::string& user, std::chrono::milliseconds age,
                  boost::json::object extra = {}, bool parked = false) {
    const auto created = models::ToUnixMillis(models::Now()) - age.count();
    // The dates are written as extended JSON so that they are stored as dates. With no records in
    // it the entry adds nothing to the sums of purchases and top-ups, and can only be off by its
    // age.
    boost::json::object entry{
        {"id", storage::NewObjectID()},
        {"createdAt", {{"$date", {{"$numberLong", std::to_string(created)}}}}},
        {"leaseUntil", {{"$date", {{"$numberLong", std::to_string(created)}}}}},
        {"records", boost::json::array{}},
        {"publications", boost::json::array{}}};
    for (auto& [key, value] : extra) entry[key] = value;
    // The array chosen here is what makes an act parked; a reason in `extra` is only one more key.
    Update(user, boost::json::object{{"$push", {{parked ? "outboxParked" : "outbox", entry}}}});
  }

  // Applies a raw update operator to this user's account, past the wallet service, so no history
  // record is written with it.
  void Update(const std::string& user, const boost::json::object& update) {
    auto filter =
        storage::Document::FromJSON(boost::json::serialize(boost::json::object{{"userId", user}}));
    auto change = storage::Document::FromJSON(boost::json::serialize(update));
    ASSERT_TRUE(filter && change);
    auto updated = storage::FindOneAndUpdate<storage::Document>(
        ctx_, storage::RequestSettings{db_.GetCollection("accounts"), std::nullopt, *filter},
        *change);
    ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  }

  // The result is optional, and an empty one does not equal 0.0, so a check for zero also proves
  // that the metric is there.
  std::optional<double> Sample(std::string_view name,
                               const std::map<std::string, std::string>& labels = {}) {
    return testing::Sample(testing::ParseSamples(metrics_.Serialize()), name, labels);
  }

  core::Metrics metrics_;
  std::shared_ptr<storage::MongoAccountRepository> accounts_;
  std::shared_ptr<storage::MongoHistoryRepository> histories_;
  std::unique_ptr<wallet::WalletServiceImpl> wallet_;
  std::shared_ptr<storage::BooksReader> reader_;
};

TEST_F(BooksAuditTest, BooksKeptByTheServiceAreWhole) {
  Customer("clean-1");
  Customer("clean-2");
  Account("new-account");
  auto audit = Audit();

  ASSERT_TRUE(audit->RunPass(ctx_));
  const auto pass = audit->LastPass();
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->Checked, 3);
  EXPECT_EQ(pass->Off, 0) << boost::json::serialize(ToJSON(*pass));
  EXPECT_EQ(Sample("customer_books_last_pass_accounts_off"), 0.0);
  EXPECT_EQ(Sample("customer_books_last_pass_accounts_checked"), 3.0);
  EXPECT_EQ(Sample("customer_books_accounts_checked_total", {{"outcome", "ok"}}), 3.0);
  EXPECT_GT(Sample("customer_books_last_pass_end_timestamp_seconds").value_or(0), 0.0);

  // CheckUser works on one account by itself and gives its sums: purchases 1020 + 4000 = 5020,
  // top-ups 5000 + 300 = 5300, and 5300 - 5020 leaves the 280.
  auto books = audit->CheckUser(ctx_, "clean-1");
  ASSERT_TRUE(books.has_value()) << books.error().Text();
  EXPECT_FALSE(books->Off());
  EXPECT_EQ(books->Purchases, 2);
  EXPECT_EQ(books->PurchasesSum, 5020);
  EXPECT_EQ(books->TopUps, 2);
  EXPECT_EQ(books->TopUpsSum, 5300);
  EXPECT_EQ(books->Wallet.Money, 280);
}

// A wallet changed behind the service's back, each way the books can show it.
struct Plant {
  const char* name;
  boost::json::object set;
  const char* check;
};

class PlantedTest : public BooksAuditTest, public ::testing::WithParamInterface<Plant> {};

TEST_P(PlantedTest, TheAuditFindsAWalletChangedBehindTheServicesBack) {
  Customer("honest");
  Customer("tampered");
  Update("tampered", boost::json::object{{"$set", GetParam().set}});
  auto audit = Audit({.Batch = 1, .Pause = 0ms});

  ASSERT_TRUE(audit->RunPass(ctx_));
  const auto pass = audit->LastPass();
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->Checked, 2);
  EXPECT_EQ(pass->Off, 1);
  ASSERT_EQ(pass->OffAccounts.size(), 1u);
  EXPECT_EQ(pass->OffAccounts[0].UserID, "tampered");
  // ElementsAre wants exactly one problem, so each plant has to break one rule and leave the
  // others whole.
  EXPECT_THAT(pass->OffAccounts[0].Problems, ElementsAre(Field(&Problem::Check, GetParam().check)));
  EXPECT_EQ(Sample("customer_books_last_pass_accounts_off"), 1.0);
  EXPECT_EQ(Sample("customer_books_problems_total", {{"check", GetParam().check}}), 1.0);
  EXPECT_FALSE(log_.Find("books off on <RunPass> of <BooksAudit>").is_null());

  auto one = audit->CheckUser(ctx_, "tampered");
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_TRUE(one->Off());
  auto other = audit->CheckUser(ctx_, "honest");
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_FALSE(other->Off());
}

// Customer leaves money 280, spent 5020 and deposits 5300. Raising money to 10280 breaks 5300 -
// 5020 = 280. Spent 4020 with money 1280 still adds up to 5300, but the recorded purchases make
// 5020. Deposits 6300 less 5020 give the planted 1280, but the recorded top-ups make 5300.
INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedTest,
    ::testing::Values(
        // Money appears from nowhere: the wallet's own sums disagree.
        Plant{"MoneyRaised", {{"wallet.money", 10280}}, "money"},
        // Money and spent lowered together: the sums agree, the purchases recorded do not.
        Plant{"SpentLowered", {{"wallet.money", 1280}, {"wallet.spent", 4020}}, "spent"},
        // A deposit without a top-up record.
        Plant{"DepositInvented",
              {{"wallet.money", 1280}, {"wallet.purchasesAmount", 6300}},
              "deposits"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BooksAuditTest, AnActLeftUnfinishedPastItsTimeIsOverdueUnlessItWasSetAside) {
  Customer("stuck");
  Customer("parked");
  Customer("recent");
  Customer("flagged");
  PlantEntry("stuck", 10min);
  PlantEntry("parked", 10min, {{"parkedReason", "publish failed 10 times"}}, true);
  PlantEntry("flagged", 10min, {}, true);
  PlantEntry("recent", 1s);
  // Ten minutes is past the one-minute limit, one second is not. A planted act goes on ageing
  // while the test runs, so `recent` has about 59 seconds before it too would be overdue.
  auto audit = Audit({.Pause = 0ms, .Overdue = 1min});

  ASSERT_TRUE(audit->RunPass(ctx_));
  const auto pass = audit->LastPass();
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->Off, 1);
  ASSERT_EQ(pass->OffAccounts.size(), 1u);
  EXPECT_EQ(pass->OffAccounts[0].UserID, "stuck");
  EXPECT_THAT(pass->OffAccounts[0].Problems, ElementsAre(Field(&Problem::Check, "overdue")));

  auto parked = audit->CheckUser(ctx_, "parked");
  ASSERT_TRUE(parked.has_value());
  EXPECT_FALSE(parked->Off());
  EXPECT_EQ(parked->ParkedActs.size(), 1u);
}

// A walk cut short goes on where it stopped: each account is checked once per pass, and a
// document that cannot be read is reported and passed over.
TEST_F(BooksAuditTest, AWalkCutShortResumesAfterTheLastAccountItChecked) {
  for (int i = 0; i < 5; ++i) Customer("walker-" + std::to_string(i));
  // The string where a wallet document belongs makes this account unreadable. It goes in raw
  // because the repository takes a models::Account, which cannot hold such a wallet.
  InsertRaw("accounts", R"({"userId": "broken", "isDeleted": false, "wallet": "not a wallet"})");
  // Each walk ends in the pause after its first full page.
  auto audit = Audit({.Batch = 4, .Pause = 1h});

  EXPECT_FALSE(audit->RunPass(core::Context::WithTimeout(ctx_, 1s)));
  EXPECT_FALSE(audit->LastPass().has_value());
  bool ended = false;
  // Several walks are allowed for a slow machine. A walk that started from the beginning again
  // would stop at the same pause each time, and `ended` would stay false.
  for (int walk = 0; walk < 10 && !ended; ++walk) {
    ended = audit->RunPass(core::Context::WithTimeout(ctx_, 1s));
  }
  ASSERT_TRUE(ended);
  const auto pass = audit->LastPass();
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->Checked, 6);
  EXPECT_EQ(pass->Pages, 2);
  EXPECT_EQ(pass->Off, 1);
  ASSERT_EQ(pass->OffAccounts.size(), 1u);
  EXPECT_THAT(pass->OffAccounts[0].Problems, ElementsAre(Field(&Problem::Check, "unreadable")));
  EXPECT_EQ(Sample("customer_books_accounts_checked_total", {{"outcome", "ok"}}), 5.0);
}

TEST_F(BooksAuditTest, AUserWithoutAnAccountIsNotFound) {
  auto audit = Audit();
  auto books = audit->CheckUser(ctx_, "nobody");
  ASSERT_FALSE(books.has_value());
  // A missing account is an error of its own kind, not books without problems.
  EXPECT_TRUE(books.error().IsType(core::ErrNotFound));
}

}  // namespace
}  // namespace customer::domain::books
