// The wallet service against the real database and the stand-in converter, whose received
// requests count the conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <latch>
#include <limits>
#include <mutex>
#include <ostream>
#include <thread>

#include "domain/settle/settler.h"
#include "domain/wallet/wallet_service.h"
#include "peers/request.h"
#include "storage/errors.h"
#include "storage/find.h"
#include "storage/history_repository.h"
#include "support/accepting_producer.h"
#include "support/mongo_fixture.h"
#include "support/sandbox_peers.h"
#include "support/seed_wallet.h"
#include "support/test_env.h"

namespace customer::models {
// Readable failures: a wallet prints as its six fields.
inline void PrintTo(const Wallet& w, std::ostream* os) {
  *os << "{cash " << w.Cash << ", currency \"" << w.Currency << "\", spent " << w.Spent
      << ", purchasesAmount " << w.PurchasesAmount << ", money " << w.Money << ", lastPaymentId \""
      << w.LastPaymentID << "\"}";
}
}  // namespace customer::models

namespace customer::domain::wallet {
namespace {

using namespace std::chrono_literals;
// Limit of the 64-bit wallet amounts. RefusalsChangeNothing seeds a field with it so that adding
// even 1 cannot be represented.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::filesystem::path ConverterSeed() {
  // A unique name keeps parallel or repeated runs from writing over each other's seed.
  const auto path =
      std::filesystem::temp_directory_path() / (testing::UniqueName("wallet_seed") + ".json");
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before its path is handed to the peers.
  std::ofstream(path) << R"({"currency":{"rates":{"RUB":1,"USD":90,"EUR":100}}})";
  return path;
}

// Runs a real service, settler and repositories on one database. The peers are shared by the whole
// suite, while the repositories, settler and service are rebuilt for each test. Tests that expect
// an exact number of history records depend on the histories collection being empty when they
// start.
class WalletServiceTest : public testing::MongoFixture {
 protected:
  // Started once per suite, so the converter's list of received requests keeps growing from test
  // to test. That is why tests compare two readings of Conversions instead of one total.
  static void SetUpTestSuite() {
    peers_ = new testing::SandboxPeers(ConverterSeed(), {"currency", "control"});
  }
  static void TearDownTestSuite() {
    delete peers_;
    // Cleared so that no later use can reach the deleted peers through the static pointer.
    peers_ = nullptr;
  }

  // The order matters: the base class is set up before its log and database are used, the
  // repositories exist before the settler that shares them, and the settler before the service
  // built on it.
  void SetUp() override {
    MongoFixture::SetUp();
    accounts_ = std::make_shared<storage::MongoAccountRepository>(
        storage::AccountRepositoryDeps{log_.Logger(), db_.GetCollection("accounts")});
    histories_ = std::make_shared<storage::MongoHistoryRepository>(
        storage::HistoryRepositoryDeps{log_.Logger(), db_.GetCollection("histories")});
    // Shares the service's repositories, so the records it settles land in the histories
    // collection that SettledHistory reads. The accepting producer takes the place of a broker.
    settler_ = std::make_shared<const settle::Settler>(
        log_.Logger(), accounts_, histories_, std::make_shared<testing::AcceptingProducer>());
    service_ = Build({});
  }

  // Makes another service over the same repositories, settler and converter with settings of its
  // own. RetriesAreBoundedAndAGoneAccountIsNotFound uses it to allow a single attempt, while SetUp
  // passes empty settings to get the defaults.
  std::unique_ptr<WalletServiceImpl> Build(WalletServiceSettings settings) {
    return std::make_unique<WalletServiceImpl>(
        log_.Logger(), accounts_,
        peers::NewCurrencyClient(log_.Logger(), {peers_->BaseURL("currency")}), histories_,
        settler_, settings);
  }

  // Inserts an account that has only a user id, then writes the wallet straight into the
  // collection, so a test can start from values that no top-up would give, such as kMax. The
  // account is read back at the end, so the caller holds what the database holds and its first
  // write meets no conflict unless the test changes the wallet in between.
  models::Account Account(const std::string& user, models::Wallet wallet) {
    models::Account account;
    account.UserID = user;
    auto inserted = accounts_->Insert(ctx_, account);
    EXPECT_TRUE(inserted.has_value());
    testing::SeedWallet(db_.GetCollection("accounts"), user, wallet);
    auto changed = accounts_->FindByUserID(ctx_, user);
    EXPECT_TRUE(changed.has_value());
    // A failed read has already been recorded as a test failure; the empty account only avoids
    // dereferencing a result that has no value.
    return changed ? *changed : models::Account{};
  }

  // Reads the wallet from the database again, so a test can tell what was written from what the
  // service merely answered.
  models::Wallet Stored(const std::string& user) {
    auto account = accounts_->FindByUserID(ctx_, user);
    EXPECT_TRUE(account.has_value());
    return account ? account->Wallet : models::Wallet{};
  }

  // Asks the control peer for the requests the converter has received and counts them, one array
  // element per request. The number covers the whole suite so far, so take it right before the act
  // and subtract it afterwards.
  static std::size_t Conversions() {
    const auto url = peers_->BaseURL("control") + "/received/currency";
    auto raw =
        peers::MakeRequest(core::Context::Background(), peers::RequestSettings{url, {}, {}, {}});
    // Throws instead of returning 0, because a made-up count would give a wrong difference and
    // could pass for "no conversion".
    if (!raw || raw->StatusCode != 200) throw std::runtime_error("cannot read " + url);
    return boost::json::parse(raw->Body).as_array().size();
  }

  // Every stored record, oldest first. Records are stored before an act answers.
  std::vector<models::History> SettledHistory() {
    storage::FindOptions options;
    // Records with the same createdAt are ordered by _id, so back() names one definite record as
    // the newest.
    options.Sort.Append("createdAt", std::int32_t{1}).Append("_id", std::int32_t{1});
    auto records = storage::Find<models::History>(
        ctx_, storage::RequestSettings{db_.GetCollection("histories"), options, {}});
    EXPECT_TRUE(records.has_value());
    return records ? *records : std::vector<models::History>{};
  }

  // Sets the stored wallet behind the service's back, as a concurrent act would.
  void Overwrite(const std::string& user, const models::Wallet& wallet) {
    testing::SeedWallet(db_.GetCollection("accounts"), user, wallet);
  }

  // Static because the suite-level hooks and Conversions have no fixture object to work with.
  static inline testing::SandboxPeers* peers_ = nullptr;
  std::shared_ptr<storage::MongoAccountRepository> accounts_;
  std::shared_ptr<storage::MongoHistoryRepository> histories_;
  std::shared_ptr<const settle::Settler> settler_;
  std::unique_ptr<WalletServiceImpl> service_;
};

// Cash is in the wallet's own currency, while spent, purchases and money are in roubles. W(7,
// "EUR", 300, 1000, 700) is therefore 7 euro in cash, worth 700 roubles, after 300 roubles of
// spending.
models::Wallet W(std::int64_t cash, std::string currency, std::int64_t spent,
                 std::int64_t purchases, std::int64_t money, std::string last = "") {
  return {cash, std::move(currency), spent, purchases, money, std::move(last)};
}

// One top-up: the wallet before and after, the number of converter requests it may cost, and the
// comment and raw details its history record must carry.
struct TopUpCase {
  std::string name;
  models::Wallet before;
  std::int64_t amount;
  std::string currency;
  models::Wallet after;
  std::size_t conversions;
  std::string comment;
  std::string raw_details;
};

// A top-up adds to cash in the wallet's currency, and to money and purchases in roubles, and
// leaves spent alone. For 10 USD into a USD wallet, cash goes from 5 to 15 without conversion and
// money from 450 to 450 + 900 = 1350, which costs one conversion. Into a RUB wallet both cash and
// money need the rouble amount, which costs two.
TEST_F(WalletServiceTest, TopUps) {
  // The text follows the conversions made: the cases with none expect kWithout, those with one or
  // two expect kWith.
  const std::string kWithout = "Успешное пополнение средств (Без конвертации валюты)";
  const std::string kWith = "Успешное пополнение средств (C конвертацией валюты)";
  const std::vector<TopUpCase> cases = {
      {"rub into rub, no conversion", W(1000, "RUB", 7, 1000, 1000, "old"), 500, "RUB",
       W(1500, "RUB", 7, 1500, 1500, "pay-0"), 0, kWithout, "500RUB"},
      {"usd into usd converts money only", W(5, "USD", 0, 450, 450), 10, "USD",
       W(15, "USD", 0, 1350, 1350, "pay-1"), 1, kWith, "10USD"},
      {"usd into rub converts twice", W(0, "RUB", 0, 0, 0), 10, "USD",
       W(900, "RUB", 0, 900, 900, "pay-2"), 2, kWith, "10USD"},
      {"blank currency stores rub", W(0, "  ", 0, 0, 0), 100, "RUB",
       W(100, "RUB", 0, 100, 100, "pay-3"), 0, kWithout, "100RUB"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A user of its own for each case, so the wallets do not mix although the cases share one
    // database.
    const std::string user = "topup-" + std::to_string(i);
    const auto account = Account(user, c.before);
    // Read after the account is set up, so only requests made by the top-up itself enter the
    // difference.
    const auto calls = Conversions();
    // The payment id carries the case index, and the expected wallets name the same id as their
    // last payment: case 1 must end with "pay-1", and case 0 must replace "old" by "pay-0".
    auto result = service_->ReplenishAccountWallet(ctx_, {.Cash = c.amount,
                                                          .Currency = c.currency,
                                                          .PaymentID = "pay-" + std::to_string(i),
                                                          .Account = account});
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    // Answer and database are checked separately: a correct answer alone would not show that the
    // wallet was stored.
    EXPECT_EQ(result->Wallet, c.after);
    EXPECT_EQ(Stored(user), c.after);
    EXPECT_EQ(Conversions() - calls, c.conversions);
    const auto records = SettledHistory();
    // Must stop the test here, since back() on an empty vector is undefined behaviour.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().UserID, user);
    EXPECT_EQ(records.back().Key, "replenishWallet");
    EXPECT_EQ(records.back().Comment, c.comment);
    // The details hold the payment as it was made, not what it became: 10 USD into a RUB wallet is
    // recorded as "10USD", not as 900 roubles.
    EXPECT_EQ(records.back().RawDetails, models::AnyValue(c.raw_details));
  }
}

// Delivers one payment twice with the same account snapshot. The snapshot still shows a balance of
// 0 and no credited payment, so the duplicate cannot be recognised from what the caller passes in.
TEST_F(WalletServiceTest, APaymentIsCreditedOnceWhateverTheAccountTheCallerRead) {
  const auto account = Account("once", W(0, "RUB", 0, 0, 0));
  auto first = service_->ReplenishAccountWallet(
      ctx_, {.Cash = 100, .Currency = "RUB", .PaymentID = "p-1", .Account = account});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // The second delivery hands in the account as read before the first credit; the retry
  // reads it again and finds the payment credited.
  auto second = service_->ReplenishAccountWallet(
      ctx_, {.Cash = 100, .Currency = "RUB", .PaymentID = "p-1", .Account = account});
  ASSERT_FALSE(second.has_value());
  // The error has to be recognisable in two ways: as the specific "already credited" outcome, and
  // as a general conflict for callers that look at the type only.
  EXPECT_TRUE(IsPaymentAlreadyCredited(second.error())) << second.error().Text();
  EXPECT_TRUE(second.error().IsType(core::ErrConflict));
  // The balance is 100 and not 200, and the single history record below shows that the repeat left
  // no trace there either.
  EXPECT_EQ(Stored("once"), W(100, "RUB", 0, 100, 100, "p-1"));
  EXPECT_EQ(SettledHistory().size(), 1u);
}

struct DebitCase {
  std::string name;
  models::Wallet before;
  std::int64_t amount;
  bool require_funds;
  models::Wallet after;
  std::size_t conversions;
};

// The amount is in roubles whatever the wallet holds. For 300 from a EUR wallet, cash falls by 300
// / 100 = 3 to 7, money falls from 1000 to 700 and spent rises to 300. Purchases and the last
// payment id belong to top-ups and stay as they were.
TEST_F(WalletServiceTest, Debits) {
  // The last two cases debit exactly what the wallet has, 50 of 50 and 30 of 30. Both succeed and
  // end at zero, so the funds check must refuse only amounts above the balance.
  const std::vector<DebitCase> cases = {
      {"rub wallet", W(1000, "RUB", 5, 2000, 1000, "keep"), 300, false,
       W(700, "RUB", 305, 2000, 700, "keep"), 0},
      {"eur wallet converts cash only", W(10, "EUR", 0, 1000, 1000), 300, false,
       W(7, "EUR", 300, 1000, 700), 1},
      {"blank currency stores rub", W(50, "", 0, 50, 50), 50, false, W(0, "RUB", 50, 50, 0), 0},
      {"equal balance with funds check", W(30, "RUB", 0, 30, 30), 30, true, W(0, "RUB", 30, 30, 0),
       0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string user = "debit-" + std::to_string(i);
    const auto account = Account(user, c.before);
    const auto calls = Conversions();
    auto result =
        service_->WithdrawAccountWalletMoney(ctx_, {.Money = c.amount, .Account = account});
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->Wallet, c.after);
    EXPECT_EQ(Stored(user), c.after);
    EXPECT_EQ(Conversions() - calls, c.conversions);
  }
  // Checked once after the loop, because records of all cases gather in one collection. A debit
  // that wrote two records, or none, would shift the total.
  EXPECT_EQ(SettledHistory().size(), cases.size()) << "one purchase record per debit";
}

// An act that must fail. The call is stored as a function so that top-ups and debits fit one
// table. A null kind means that the error type is left open, and an empty text means that the
// message is not compared.
struct RefusalCase {
  std::string name;
  models::Wallet before;
  std::function<core::Result<models::Account>(WalletServiceImpl&, const models::Account&)> call;
  const core::ErrorType* kind;
  std::string text;
};

// A refusal must come before the write: each case compares the stored wallet with the seeded one,
// and after the loop not one history record may exist.
TEST_F(WalletServiceTest, RefusalsChangeNothing) {
  // Each overflow case puts one field at its limit and leaves the others room, so that field alone
  // can cause the refusal. The debit case, for example, has money 10 for a debit of 1, so it
  // passes the funds check and fails on spent, where kMax + 1 does not fit.
  const std::vector<RefusalCase> cases = {
      {"credit past the range of money", W(0, "RUB", 0, 0, kMax),
       [](WalletServiceImpl& s, const models::Account& a) {
         // Money already stands at kMax, so even the smallest credit of 1 has to be refused
         // instead of wrapping to a negative balance.
         return s.ReplenishAccountWallet(
             core::Context::Background(),
             {.Cash = 1, .Currency = "RUB", .PaymentID = "x", .Account = a});
       },
       &core::ErrInternalError, ""},
      {"credit past the range of purchases", W(0, "RUB", 0, kMax, 0),
       [](WalletServiceImpl& s, const models::Account& a) {
         // Money is 0 here and could take the credit, but the running total of purchases could
         // not. Checking the balance alone would let this one through.
         return s.ReplenishAccountWallet(
             core::Context::Background(),
             {.Cash = 1, .Currency = "RUB", .PaymentID = "x", .Account = a});
       },
       &core::ErrInternalError, ""},
      {"debit past the range of spent", W(0, "RUB", kMax, 0, 10),
       [](WalletServiceImpl& s, const models::Account& a) {
         return s.WithdrawAccountWalletMoney(core::Context::Background(),
                                             {.Money = 1, .Account = a});
       },
       &core::ErrInternalError, ""},
      {"short by 150", W(50, "RUB", 0, 50, 50),
       [](WalletServiceImpl& s, const models::Account& a) {
         // The message states the shortfall, not the price: 200 asked with 50 in the wallet leaves
         // 150.
         return s.WithdrawAccountWalletMoney(core::Context::Background(),
                                             {.Money = 200, .Account = a});
       },
       &core::ErrInsufficientFunds, "insufficient funds: 150"},
      {"short of money, however little", W(0, "RUB", 0, 0, 0),
       [](WalletServiceImpl& s, const models::Account& a) {
         // An empty wallet is short by the full amount, so the message says 30.
         return s.WithdrawAccountWalletMoney(core::Context::Background(),
                                             {.Money = 30, .Account = a});
       },
       &core::ErrInsufficientFunds, "insufficient funds: 30"},
      {"converter refuses the currency", W(10, "XXX", 0, 0, 100),
       [](WalletServiceImpl& s, const models::Account& a) {
         // Money of 100 covers the debit of 1, so a lack of funds cannot be the reason; what fails
         // is turning the roubles into XXX for the cash part.
         return s.WithdrawAccountWalletMoney(core::Context::Background(),
                                             {.Money = 1, .Account = a});
       },
       nullptr, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string user = "refuse-" + std::to_string(i);
    const auto account = Account(user, c.before);
    auto result = c.call(*service_, account);
    ASSERT_FALSE(result.has_value());
    // The error's own text is printed on a mismatch, which shows what kind of failure came
    // instead.
    if (c.kind != nullptr) EXPECT_TRUE(result.error().IsType(*c.kind)) << result.error().Text();
    if (!c.text.empty()) EXPECT_EQ(result.error().Text(), c.text);
    EXPECT_EQ(Stored(user), c.before);
  }
  EXPECT_TRUE(SettledHistory().empty());
}

// Converts the cash and replaces the code, nothing else: 9000 RUB at 90 becomes 100 USD, while
// spent 11, purchases 22, money 9000 and the last payment id are carried over.
TEST_F(WalletServiceTest, ChangeCurrency) {
  Account("change", W(9000, "RUB", 11, 22, 9000, "last"));
  const auto calls = Conversions();
  auto changed = service_->ChangeCurrency(ctx_, "change", "USD");
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_EQ(changed->Wallet, W(100, "USD", 11, 22, 9000, "last"));
  EXPECT_EQ(Conversions() - calls, 1u);

  // The same currency is still converted.
  ASSERT_TRUE(service_->ChangeCurrency(ctx_, "change", "USD"));
  // Measured from the same starting count as before, so 2 means exactly one more request for the
  // repeated change.
  EXPECT_EQ(Conversions() - calls, 2u);

  // A user without an account gives a not-found error, not a new wallet.
  auto missing = service_->ChangeCurrency(ctx_, "nobody", "USD");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsType(core::ErrNotFound));

  auto refused = service_->ChangeCurrency(ctx_, "change", "XXX");
  ASSERT_FALSE(refused.has_value());
  // The refused code must leave the earlier successful change in place: still USD, still 100.
  EXPECT_EQ(Stored("change"), W(100, "USD", 11, 22, 9000, "last"));
}

// The seed has no rate for an empty code, so the change can succeed only if the blank is taken as
// RUB: 9000 / 90 = 100 USD. Answer and stored wallet must agree on it.
TEST_F(WalletServiceTest, ANewWalletsBlankCurrencyConvertsAsTheInternalOne) {
  // A wallet nobody has topped up yet keeps the blank code it was created with.
  Account("blank", W(9000, "", 0, 0, 9000));
  auto changed = service_->ChangeCurrency(ctx_, "blank", "USD");
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_EQ(changed->Wallet, W(100, "USD", 0, 0, 9000));
  EXPECT_EQ(Stored("blank"), W(100, "USD", 0, 0, 9000));
}

// From the caller's snapshot of 3000 a debit of 400 would leave 2600, which is wrong once 2500 has
// been spent elsewhere. The first write must therefore fail, and the retry works from the stored
// 500: money 100, spent 2900, cash 5 - 4 = 1.
TEST_F(WalletServiceTest, AStaleAccountIsReadAgainAndRechecked) {
  // The caller read the account, then another debit took most of the money.
  const auto stale = Account("stale", W(30, "EUR", 0, 3000, 3000));
  // Overwrite returns nothing, so the comma expression supplies the value the macro needs; the
  // inner parentheses keep both parts a single argument.
  ASSERT_TRUE((Overwrite("stale", W(5, "EUR", 2500, 3000, 500)), true));

  const auto calls = Conversions();
  auto debited = service_->WithdrawAccountWalletMoney(ctx_, {.Money = 400, .Account = stale});
  ASSERT_TRUE(debited.has_value()) << debited.error().Text();
  EXPECT_EQ(debited->Wallet, W(1, "EUR", 2900, 3000, 100));
  // Same amount and currencies on the retry: the conversion is reused.
  EXPECT_EQ(Conversions() - calls, 1u);

  // Against the fresh balance of 100 a second debit of 400 is short by 300.
  auto short_one = service_->WithdrawAccountWalletMoney(ctx_, {.Money = 400, .Account = stale});
  // The snapshot passed in still claims 3000, which would cover the debit. The shortfall of 300
  // shows that the decision was taken on the stored balance.
  ASSERT_FALSE(short_one.has_value());
  EXPECT_TRUE(short_one.error().IsType(core::ErrInsufficientFunds));
  EXPECT_EQ(short_one.error().Text(), "insufficient funds: 300");
  EXPECT_EQ(Stored("stale"), W(1, "EUR", 2900, 3000, 100));
}

// Covers the two ways a retry can end without a write: the attempts run out, or the account is no
// longer there when it is read again.
TEST_F(WalletServiceTest, RetriesAreBoundedAndAGoneAccountIsNotFound) {
  const auto stale = Account("bounded", W(100, "RUB", 0, 100, 100));
  ASSERT_TRUE((Overwrite("bounded", W(90, "RUB", 10, 100, 90)), true));
  // With one attempt the first conflict is also the last. The short back-off step keeps any
  // waiting negligible.
  auto once = Build({.MaxAttempts = 1, .BackoffStep = 1ms});
  auto conflict = once->WithdrawAccountWalletMoney(ctx_, {.Money = 10, .Account = stale});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(conflict.error().IsType(core::ErrConflict));
  // The storage error stays reachable behind the conflict type, so a caller can tell a lost race
  // from the other conflict, a payment already credited.
  EXPECT_TRUE(conflict.error().Is(storage::ErrChangedConcurrently));
  // The other writer's wallet stands; the debit that gave up took nothing from it.
  EXPECT_EQ(Stored("bounded"), W(90, "RUB", 10, 100, 90));

  ASSERT_TRUE(accounts_->Remove(ctx_, "bounded"));
  // Uses the default service, which has attempts left after the first failed write. Reading again
  // then finds no account, and the answer is not-found instead of a conflict.
  auto gone = service_->WithdrawAccountWalletMoney(ctx_, {.Money = 10, .Account = stale});
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().IsType(core::ErrNotFound)) << gone.error().Text();
}

// Debits racing on one balance, each from the account it read before any of them wrote:
// exactly as many succeed as the balance affords, whatever the interleaving.
TEST_F(WalletServiceTest, RacingDebitsNeverSpendTheSameMoneyTwice) {
  constexpr int kRacers = 32;
  constexpr std::int64_t kPrice = 100;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string user = "race-" + std::to_string(round);
    // Runs through 3, 6, 9, 12 and 15, each below the 32 racers, so every round has both winners
    // and losers.
    const std::int64_t affordable = 3 + round * 3;
    // The extra half price must remain at the end. In round 0 the start is 350: three debits of
    // 100 fit, 50 is left, and a fourth must be refused.
    const std::int64_t start = affordable * kPrice + kPrice / 2;
    const auto account = Account(user, W(start, "RUB", 0, start, start));
    std::atomic<int> paid{0}, short_of_money{0}, conflicts{0};
    // Holds every thread until all have started, so that the first writes really meet each other
    // instead of running one after another.
    std::latch go(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&] {
        go.arrive_and_wait();
        // All racers pass the same snapshot, so at most one first write can match the stored
        // wallet and the rest have to read again.
        auto result = service_->WithdrawAccountWalletMoney(core::Context::Background(),
                                                           {.Money = kPrice, .Account = account});
        if (result)
          ++paid;
        else if (result.error().IsType(core::ErrInsufficientFunds))
          ++short_of_money;
        else if (result.error().IsType(core::ErrConflict))
          ++conflicts;
        else
          ADD_FAILURE() << result.error().Text();
      });
    }
    // Joined before the counters are read and before the locals captured by reference go out of
    // scope.
    for (auto& racer : racers) racer.join();
    // An exact count also needs the default attempts to outlast the crowd: a racer that gives up
    // on conflicts while money is left would make paid too small. The two counts in the message
    // show whether that happened.
    EXPECT_EQ(paid.load(), affordable)
        << "402: " << short_of_money.load() << ", 409: " << conflicts.load();
    // In round 0: 50 left in cash and money, 300 spent, and purchases still at the starting 350,
    // since debits do not touch them.
    EXPECT_EQ(Stored(user), W(start - affordable * kPrice, "RUB", affordable * kPrice, start,
                              start - affordable * kPrice));
  }
}

// Credits and debits racing on one wallet: the end balance is the start plus every credit
// minus every debit, to the kopeck, and every payment is credited once.
TEST_F(WalletServiceTest, RacingCreditsAndDebitsBalanceExactly) {
  constexpr int kDebits = 24;
  constexpr int kCredits = 16;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string user = "mixed-" + std::to_string(round);
    const std::int64_t start = 500;
    const auto account = Account(user, W(start, "RUB", 0, start, start));
    std::atomic<std::int64_t> debited{0}, credited{0};
    // Must equal the number of threads started below, 24 + 32 = 56. With a higher count they would
    // wait forever.
    std::latch go(kDebits + kCredits * 2);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDebits; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        auto result = service_->WithdrawAccountWalletMoney(core::Context::Background(),
                                                           {.Money = 60, .Account = account});
        // Refused debits are simply not counted. The balance check below catches one that reports
        // a failure but took the money.
        if (result) debited += 60;
      });
    }
    // Every payment is delivered twice, as a gateway that repeats itself would.
    for (int i = 0; i < kCredits * 2; ++i) {
      // The index is copied because the loop goes on changing it while the threads run; everything
      // else is shared by reference.
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        // Dividing by two pairs the threads: 0 and 1 both deliver "pay-0", 2 and 3 both deliver
        // "pay-1".
        auto result = service_->ReplenishAccountWallet(
            core::Context::Background(), {.Cash = 35,
                                          .Currency = "RUB",
                                          .PaymentID = user + "-pay-" + std::to_string(i / 2),
                                          .Account = account});
        if (result) {
          credited += 35;
        } else {
          // The second delivery, or one that kept losing the race: neither writes anything.
          EXPECT_TRUE(result.error().IsType(core::ErrConflict)) << result.error().Text();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const auto wallet = Stored(user);
    auto stored = accounts_->FindByUserID(ctx_, user);
    ASSERT_TRUE(stored.has_value());
    auto ids = stored->CreditedPayments;
    // Sorting brings equal ids next to each other, which adjacent_find needs in order to notice
    // them.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a payment credited twice";
    // Ties the ids in the account to the successes the callers saw: one id for each credit of 35,
    // so no credit is reported without being stored or stored without being reported.
    EXPECT_EQ(static_cast<std::int64_t>(ids.size()) * 35, credited.load());
    // Keeps the round from passing with no credit at all, in which case the checks above would
    // hold trivially.
    EXPECT_GE(credited.load(), 35);
    // If all 16 payments and 17 debits go through, for example, 500 + 560 - 1020 leaves 40.
    EXPECT_EQ(wallet.Money, start + credited.load() - debited.load());
    // The wallet is in roubles, so cash and money must move together; a lost update to either one
    // would separate them.
    EXPECT_EQ(wallet.Cash, wallet.Money);
    EXPECT_EQ(wallet.Spent, debited.load());
    EXPECT_EQ(wallet.PurchasesAmount, start + credited.load());
    EXPECT_GE(wallet.Money, 0);
  }
}

// Each construction after the first leaves out just one dependency, so the message has to name
// that one.
TEST_F(WalletServiceTest, RefusesToBuildWithoutADependency) {
  // Only constructed, never asked to convert, so nothing needs to listen at its address.
  auto currency = peers::NewCurrencyClient(log_.Logger(), {"http://127.0.0.1:1/change"});
  // Turns the outcome of a construction into text. A constructor that does not throw yields
  // "built", which fails the comparison with a readable message; an exception of another type
  // escapes and fails the test.
  const auto message = [&](auto build) -> std::string {
    try {
      build();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "built";
  };
  // With everything null, the expected message fixes that the logger is checked first.
  EXPECT_EQ(message([&] { WalletServiceImpl(nullptr, nullptr, nullptr, nullptr, nullptr); }),
            "logger is nil on <New (wallet service)>");
  EXPECT_EQ(
      message([&] { WalletServiceImpl(log_.Logger(), nullptr, currency, histories_, settler_); }),
      "repository is nil on <New (wallet service)>");
  EXPECT_EQ(
      message([&] { WalletServiceImpl(log_.Logger(), accounts_, nullptr, histories_, settler_); }),
      "CurrencyClient is nil on <New (wallet service)>");
  EXPECT_EQ(
      message([&] { WalletServiceImpl(log_.Logger(), accounts_, currency, nullptr, settler_); }),
      "HistoryRepository is nil on <New (wallet service)>");
  EXPECT_EQ(
      message([&] { WalletServiceImpl(log_.Logger(), accounts_, currency, histories_, nullptr); }),
      "Settler is nil on <New (wallet service)>");
}

}  // namespace
}  // namespace customer::domain::wallet
