// How one account's books are judged from one read of it and of its records.
#include "domain/books/books_audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace customer::domain::books {
namespace {

using namespace std::chrono_literals;

// Both times are taken once, so every case sees the same `now`. The account is two days old, which
// leaves room for records on either side of its opening.
const models::Timestamp kOpened = models::Now() - std::chrono::hours(48);
const models::Timestamp kNow = models::Now();

// The default time is an hour after the account was opened, so the record counts as its own.
models::History Purchase(std::string id, std::int64_t price, models::Timestamp at = kOpened + 1h) {
  models::History record;
  record.ID = std::move(id);
  record.UserID = "user";
  record.Key = models::kHistoryKeyPayCart;
  record.RawDetails = models::AnyDocument{{"price", price}};
  record.CreatedAt = at;
  return record;
}

models::History TopUp(std::string id, std::string text, models::Timestamp at = kOpened + 1h) {
  models::History record;
  record.ID = std::move(id);
  record.UserID = "user";
  record.Key = models::kHistoryKeyReplenishWallet;
  // A top-up's details are one text with the amount and then the currency, as in 1000RUB, unlike a
  // purchase's, which are a document.
  record.RawDetails = std::move(text);
  record.CreatedAt = at;
  return record;
}

// The account of "user": deposits 1000, spent 400, money 600.
storage::BookAccount Account() {
  storage::BookAccount account;
  account.ID = "65a000000000000000000001";
  account.Account.ID = account.ID;
  account.Account.UserID = "user";
  account.Account.CreatedAt = kOpened;
  // 1000 less 400 is the 600, so the wallet agrees with itself, and a case in JudgeTest can only
  // go wrong through its records or its outbox.
  account.Account.Wallet = {.Cash = 600,
                            .Currency = "RUB",
                            .Spent = 400,
                            .PurchasesAmount = 1000,
                            .Money = 600,
                            .LastPaymentID = {}};
  return account;
}

storage::BookEntry Owed(models::History record) {
  storage::BookEntry entry;
  // The ID is copied before the record is moved away below. The act is one second old, well within
  // the minute the tests allow, so it raises no overdue problem.
  entry.Entry.ID = record.ID;
  entry.Entry.CreatedAt = kNow - 1s;
  entry.Entry.Records.push_back({.Record = std::move(record), .PaymentID = {}});
  return entry;
}

struct Case {
  const char* name;
  std::vector<storage::BookEntry> outbox;
  std::vector<models::History> records;
  std::vector<std::string> problems;
  bool other_currencies = false;
  std::int64_t unreadable = 0;
};

class JudgeTest : public ::testing::TestWithParam<Case> {};

TEST_P(JudgeTest, ChecksTheWalletAgainstItsRecords) {
  auto account = Account();
  account.Outbox = GetParam().outbox;
  const auto books = Judge(account, GetParam().records, kNow, 1min);
  std::vector<std::string> checks;
  for (const auto& problem : books.Problems) checks.push_back(problem.Check);
  EXPECT_EQ(checks, GetParam().problems);
  EXPECT_EQ(books.TopUpsInOtherCurrencies, GetParam().other_currencies);
  EXPECT_EQ(books.UnreadableRecords, GetParam().unreadable);
}

models::History OtherUsers(models::History record) {
  record.UserID = "someone else";
  return record;
}

// The records have to come to deposits 1000 and spent 400. Purchase p2, both owed and stored,
// counts once, for 150 + 250 = 400 and not 650. Without p2 the sum is 150 and spent is off;
// without t1 the top-ups are 0 and deposits is off. The dollar top-up cannot be set against
// roubles, so it raises a flag and no problem. The text `lots` is counted as unreadable, and t1
// alone still makes the 1000.
INSTANTIATE_TEST_SUITE_P(
    Books, JudgeTest,
    ::testing::Values(
        Case{"AllStored",
             {},
             {TopUp("t1", "1000RUB"), Purchase("p1", 150), Purchase("p2", 250)},
             {}},
        // The relay stored the record after the account was read: counted once.
        Case{"OwedAndStoredAtOnce",
             {Owed(Purchase("p2", 250))},
             {TopUp("t1", "1000RUB"), Purchase("p1", 150), Purchase("p2", 250)},
             {}},
        Case{"OwedOnly",
             {Owed(Purchase("p2", 250))},
             {TopUp("t1", "1000RUB"), Purchase("p1", 150)},
             {}},
        Case{"PurchaseMissing", {}, {TopUp("t1", "1000RUB"), Purchase("p1", 150)}, {"spent"}},
        Case{"TopUpMissing", {}, {Purchase("p1", 150), Purchase("p2", 250)}, {"deposits"}},
        // The user's earlier account shares the history; its records are its own.
        Case{"EarlierAccountsRecordsIgnored",
             {},
             {TopUp("t0", "999RUB", kOpened - 1h), TopUp("t1", "1000RUB"), Purchase("p1", 150),
              Purchase("p2", 250), Purchase("p0", 7, kOpened - 2h)},
             {}},
        Case{"OtherUsersRecordsIgnored",
             {},
             {TopUp("t1", "1000RUB"), Purchase("p1", 150), Purchase("p2", 250),
              OtherUsers(Purchase("p3", 99))},
             {}},
        // The record names the amount paid in dollars, not the roubles credited.
        Case{"TopUpInDollarsLeavesTheDepositsUnchecked",
             {},
             {TopUp("t1", "11USD"), Purchase("p1", 150), Purchase("p2", 250)},
             {},
             true},
        Case{
            "UnreadableTopUpText",
            {},
            {TopUp("t1", "1000RUB"), TopUp("t2", "lots"), Purchase("p1", 150), Purchase("p2", 250)},
            {},
            false,
            1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JudgeWalletTest, MoneyThatIsNotDepositsLessSpentIsOff) {
  auto account = Account();
  // The records match deposits and spent here, so only the wallet's own sum is off: 1000 less 400
  // is 600, not 700.
  account.Account.Wallet.Money = 700;
  const auto books = Judge(account, {TopUp("t1", "1000RUB"), Purchase("p1", 400)}, kNow, 1min);
  ASSERT_EQ(books.Problems.size(), 1u);
  EXPECT_EQ(books.Problems[0].Check, "money");
}

TEST(JudgeWalletTest, AnUnreadableAccountIsOffAndNothingElseIsJudged) {
  storage::BookAccount account;
  account.ID = "65a000000000000000000002";
  // Setting Unreadable ends the judging with that one problem. The account's ID is still carried
  // over, which is the only way to tell which document it was, as no user is known.
  account.Unreadable = "wallet: not a document";
  const auto books = Judge(account, {}, kNow, 1min);
  ASSERT_EQ(books.Problems.size(), 1u);
  EXPECT_EQ(books.Problems[0].Check, "unreadable");
  EXPECT_EQ(books.AccountID, account.ID);
}

}  // namespace
}  // namespace customer::domain::books
