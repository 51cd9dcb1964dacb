// One live account per user, as the database keeps it: the unique index over the key only a
// live account carries, and the oldest-first rule for databases that already hold several.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "models/account.h"
#include "storage/account_repository.h"
#include "storage/errors.h"
#include "storage/repositories.h"
#include "support/mongo_fixture.h"

namespace customer::storage {
namespace {

using boost::json::parse;
using boost::json::value;

class LiveAccountTest : public testing::MongoFixture {
 protected:
  void SetUp() override {
    MongoFixture::SetUp();
    repo_ = NewAccountRepository({log_.Logger(), db_.GetCollection("accounts")});
  }

  std::shared_ptr<AccountRepository> repo_;
};

TEST_F(LiveAccountTest, TheDatabaseRefusesASecondLiveAccountButNotAfterADelete) {
  EnsureIndexes(ctx_, log_.Logger(), db_);
  ASSERT_TRUE(log_.Find("failed to create index on <EnsureIndexes> of <Repositories>").is_null());

  auto first = repo_->Insert(ctx_, models::Account{.UserID = "u"});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto second = repo_->Insert(ctx_, models::Account{.UserID = "u"});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().IsType(core::ErrConflict));
  EXPECT_TRUE(second.error().Is(ErrDuplicateKey));
  // Another user is not affected.
  ASSERT_TRUE(repo_->Insert(ctx_, models::Account{.UserID = "v"}).has_value());

  // A soft-deleted account gives up the key, so the user can have a live account again, and
  // any number of deleted ones.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(repo_->Remove(ctx_, "u").has_value());
    auto again = repo_->Insert(ctx_, models::Account{.UserID = "u"});
    ASSERT_TRUE(again.has_value()) << again.error().Text();
  }
  const auto deleted = ReadRaw("accounts", R"({"userId": "u", "isDeleted": true})");
  ASSERT_EQ(deleted.size(), 2u);
  for (const auto& doc : deleted) EXPECT_FALSE(doc.as_object().contains("liveUserId"));
  const auto live = ReadRaw("accounts", R"({"userId": "u", "isDeleted": false})");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.front().at("liveUserId"), "u");

  // After a hard delete the key is gone with the document.
  ASSERT_TRUE(repo_->Delete(ctx_, "u").has_value());
  EXPECT_TRUE(repo_->Insert(ctx_, models::Account{.UserID = "u"}).has_value());
}

// Two live accounts of one user written before the unique index existed (they lack its key),
// the newer one first in the collection's natural order.
TEST_F(LiveAccountTest, OldDuplicatesAreReportedKeptAndTheOldestIsAddressed) {
  InsertRaw("accounts", R"({"_id": {"$oid": "65a000000000000000000002"}, "userId": "dup",
      "cart": [], "wallet": {"cash": 0, "currency": "", "spent": 0, "purchasesAmount": 0,
      "money": 0, "lastPaymentId": ""}, "name": {}, "status": "no", "isDeleted": false,
      "createdAt": {"$date": "2024-02-01T00:00:00Z"},
      "updatedAt": {"$date": "2024-02-01T00:00:00Z"}})");
  InsertRaw("accounts", R"({"_id": {"$oid": "65a000000000000000000001"}, "userId": "dup",
      "cart": [], "wallet": {"cash": 0, "currency": "", "spent": 0, "purchasesAmount": 0,
      "money": 0, "lastPaymentId": ""}, "name": {}, "status": "no", "isDeleted": false,
      "createdAt": {"$date": "2024-01-01T00:00:00Z"},
      "updatedAt": {"$date": "2024-01-01T00:00:00Z"}})");
  InsertRaw("accounts", R"({"userId": "single", "isDeleted": false,
      "createdAt": {"$date": "2024-01-01T00:00:00Z"},
      "updatedAt": {"$date": "2024-01-01T00:00:00Z"}})");

  // The stores are built as at start: the index is created despite the duplicates, and they
  // are named in a warning.
  auto repositories = NewRepositories(ctx_, log_.Logger(), db_);
  EXPECT_TRUE(log_.Find("failed to create index on <EnsureIndexes> of <Repositories>").is_null());
  const auto warning = log_.Find(
      "users with more than one live account on <ReportDuplicateAccounts> of <Repositories>");
  ASSERT_TRUE(warning.is_object());
  EXPECT_EQ(warning.at("level"), "warn");
  EXPECT_EQ(warning.at("users"), 1);
  EXPECT_EQ(warning.at("userIDs"), parse(R"(["dup"])"));
  auto& repo = *repositories.AccountRepository;

  // Reads and writes agree on the oldest live account.
  constexpr const char* kOldest = "65a000000000000000000001";
  constexpr const char* kNewer = "65a000000000000000000002";
  for (int i = 0; i < 3; ++i) {
    auto found = repo.FindByUserID(ctx_, "dup");
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    EXPECT_EQ(found->ID, kOldest);
  }
  auto status = repo.SetStatus(ctx_, "dup", "org");
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(status->ID, kOldest);
  auto cart = repo.AddItemToCart(ctx_, "dup", "t1");
  ASSERT_TRUE(cart.has_value()) << cart.error().Text();
  EXPECT_EQ(cart->ID, kOldest);
  EXPECT_EQ(cart->Status, "org");

  // Nothing was deleted; creation is still refused while either is live.
  EXPECT_EQ(ReadRaw("accounts", R"({"userId": "dup", "isDeleted": false})").size(), 2u);

  // Once the oldest is soft-deleted, the other one is the account.
  auto removed = repo.Remove(ctx_, "dup");
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_EQ(removed->ID, kOldest);
  auto next = repo.FindByUserID(ctx_, "dup");
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(next->ID, kNewer);
  EXPECT_EQ(next->Status, "no");
}

// Two live accounts of one user with equal wallets: a conditional write computed from the
// oldest must not land on the newer one when the oldest has moved on.
TEST_F(LiveAccountTest, AConditionalWalletWriteGoesToTheAccountItWasReadFrom) {
  constexpr const char* kAccount = R"({"_id": {"$oid": "%s"}, "userId": "dup", "cart": [],
      "wallet": {"cash": 0, "currency": "", "spent": 0, "purchasesAmount": 0, "money": 0,
                 "lastPaymentId": ""},
      "name": {}, "status": "no", "isDeleted": false,
      "createdAt": {"$date": "%s"}, "updatedAt": {"$date": "%s"}})";
  const auto account = [&](const char* id, const char* created) {
    std::string json = kAccount;
    for (const char* part : {id, created, created}) json.replace(json.find("%s"), 2, part);
    return json;
  };
  InsertRaw("accounts", account("65a000000000000000000001", "2024-01-01T00:00:00Z"));
  InsertRaw("accounts", account("65a000000000000000000002", "2024-02-01T00:00:00Z"));

  auto read = repo_->FindByUserID(ctx_, "dup");
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  ASSERT_EQ(read->ID, "65a000000000000000000001");
  models::Wallet credited = read->Wallet;
  credited.Money += 100;
  // The oldest account moves on first.
  ASSERT_TRUE(
      repo_
          ->Credit(
              ctx_, "dup",
              CreditWrite{
                  .AccountID = read->ID, .From = read->Wallet, .To = credited, .PaymentID = "p-a"})
          .has_value());

  models::Wallet stale_to = read->Wallet;
  stale_to.Money += 50;
  auto late = repo_->Credit(
      ctx_, "dup",
      CreditWrite{.AccountID = read->ID, .From = read->Wallet, .To = stale_to, .PaymentID = "p-b"});
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(ErrChangedConcurrently));
  const auto newer = ReadRaw("accounts", R"({"_id": {"$oid": "65a000000000000000000002"}})");
  ASSERT_EQ(newer.size(), 1u);
  // Written as a 32-bit zero by the old version, and left as it was.
  EXPECT_EQ(newer.front().at("wallet").at("money"), parse(R"({"$numberInt":"0"})"));

  auto malformed = repo_->Credit(
      ctx_, "dup",
      CreditWrite{.AccountID = "x", .From = credited, .To = stale_to, .PaymentID = "p-c"});
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(malformed.error().IsType(core::ErrInvalidArgs));
}

TEST_F(LiveAccountTest, ADatabaseWithoutDuplicatesLogsNoWarning) {
  ASSERT_TRUE(repo_->Insert(ctx_, models::Account{.UserID = "a"}).has_value());
  ASSERT_TRUE(repo_->Insert(ctx_, models::Account{.UserID = "b"}).has_value());
  ASSERT_TRUE(repo_->Remove(ctx_, "a").has_value());
  ASSERT_TRUE(repo_->Insert(ctx_, models::Account{.UserID = "a"}).has_value());
  ReportDuplicateAccounts(ctx_, log_.Logger(), db_);
  EXPECT_TRUE(log_.Find("users with more than one live account on <ReportDuplicateAccounts> of "
                        "<Repositories>")
                  .is_null());
}

}  // namespace
}  // namespace customer::storage
