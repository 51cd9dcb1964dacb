// Cart and checkout over the wire: the service started as a child process
// against the test database and broker, with the stand-in catalogue, converter
// and discount peers.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/history/history_service.h"
#include "domain/settle/settler.h"
#include "domain/wallet/wallet_service.h"
#include "peers/currency_client.h"
#include "storage/account_repository.h"
#include "storage/history_repository.h"
#include "support/accepting_producer.h"
#include "support/locked_log.h"
#include "support/peer_seeds.h"
#include "support/recording_history.h"
#include "support/seed_wallet.h"
#include "support/service_stack.h"
#include "support/wait.h"

namespace customer {
namespace {

using customer::testing::RecordingHistory;

using namespace std::chrono_literals;
using Stack = testing::ServiceStack;
using testing::MessageOf;

constexpr std::int64_t kPrice = 100;

using testing::SeedPrivilege;
using testing::SeedTariff;

Stack::Options CheckoutStackOptions() {
  Stack::Options options;
  options.users = 80;
  // The races spread their requests over both instances; everything else uses the first.
  options.instances = 2;
  options.money_seed = {
      {"catalogue",
       {{"tariffs",
         boost::json::array{
             SeedTariff("tariff-a", 1000,
                        boost::json::array{SeedPrivilege("a1", 10, 3), SeedPrivilege("a2", 7, 1)}),
             SeedTariff("tariff-b", 0, boost::json::array{SeedPrivilege("b1", 5, 4)}),
             SeedTariff("tariff-p", 0, boost::json::array{SeedPrivilege("p1", kPrice, 1)}),
         }}}},
      {"currency", {{"rates", {{"RUB", 1}, {"USD", 90}, {"EUR", 100}}}}},
      {"discount", {{"rules", boost::json::array{}}}},
  };
  return options;
}

class CheckoutE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new Stack(CheckoutStackOptions()); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }

  void SetUp() override {
    const auto db = stack_->Database();
    accounts_ = std::make_shared<storage::MongoAccountRepository>(
        storage::AccountRepositoryDeps{log_.Logger(), db.GetCollection("accounts")});
    histories_ = std::make_shared<storage::MongoHistoryRepository>(
        storage::HistoryRepositoryDeps{log_.Logger(), db.GetCollection("histories")});
  }

  // A fresh account of `user` holding `money` kopecks in a RUB wallet and the
  // given cart.
  void PrepareAccount(const std::string& user, std::int64_t money,
                      const std::vector<std::string>& cart) {
    const auto created = stack_->Call("POST", "/account", stack_->Token(user));
    ASSERT_EQ(created.status, 200) << created.raw;
    const auto ctx = core::Context::Background();
    testing::SeedWallet(stack_->Database().GetCollection("accounts"), user,
                        models::Wallet{.Cash = money,
                                       .Currency = "RUB",
                                       .Spent = 0,
                                       .PurchasesAmount = money,
                                       .Money = money,
                                       .LastPaymentID = ""});
    for (const auto& id : cart) ASSERT_TRUE(accounts_->AddItemToCart(ctx, user, id));
  }

  models::Wallet WalletOf(const std::string& user) {
    auto account = accounts_->FindByUserID(core::Context::Background(), user);
    EXPECT_TRUE(account.has_value());
    return account ? account->Wallet : models::Wallet{};
  }

  // The purchase records of a user once the background writes have settled: at least
  // `at_least` are stored and no instance has a write of its own still running.
  std::vector<models::History> Purchases(const std::string& user, std::size_t at_least) {
    storage::GetHistories query{
        .Pagination = {.Page = 1, .Limit = 1000}, .Type = "payCart", .UserID = user};
    std::vector<models::History> found;
    const auto read = [&] {
      auto records = histories_->FindMany(core::Context::Background(), query);
      EXPECT_TRUE(records.has_value()) << records.error().Text();
      if (records) found = std::move(*records);
      return found.size() >= at_least;
    };
    EXPECT_TRUE(testing::WaitFor(read, 15s, 20ms)) << found.size() << " of " << at_least;
    EXPECT_TRUE(stack_->WaitForBackgroundWrites(15s));
    (void)read();
    return found;
  }

  static std::int64_t PriceOf(const models::History& record) {
    const auto* price = record.RawDetails.Find("price");
    if (price == nullptr || price->Get<std::int64_t>() == nullptr) return -1;
    return *price->Get<std::int64_t>();
  }

  testing::LockedLog log_;
  std::shared_ptr<storage::MongoAccountRepository> accounts_;
  std::shared_ptr<storage::MongoHistoryRepository> histories_;
  static Stack* stack_;
};
Stack* CheckoutE2E::stack_ = nullptr;

// The races, with their requests on one instance or spread over two that share the database:
// the guards live in the database writes, so two processes must not get past them either.
class CheckoutRaceE2E : public CheckoutE2E, public ::testing::WithParamInterface<int> {
 protected:
  static int Instances() { return GetParam(); }
  // Users of the two-instance runs are others than those of the one-instance runs.
  static std::string RaceUser(int n) {
    return fmt::format("user-{:02}", n + 40 * (GetParam() - 1));
  }
};
INSTANTIATE_TEST_SUITE_P(Spread, CheckoutRaceE2E, ::testing::Values(1, 2), testing::InstancesName);

TEST_F(CheckoutE2E, PricesTariffsAndSendsTheProductsToTheDiscountService) {
  struct Case {
    std::string user;
    std::vector<std::string> cart;
    // (id, price, term) of each product, as the discount service must receive
    // them.
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> products;
  };
  const std::vector<Case> cases = {
      {"user-00", {"tariff-a", "tariff-b"}, {{"a1", 1000, 3}, {"a2", 1000, 1}, {"b1", 20, 4}}},
      {"user-01", {"tariff-b", "tariff-a"}, {{"b1", 20, 4}, {"a1", 1000, 3}, {"a2", 1000, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    PrepareAccount(c.user, 100000, {});
    const auto token = stack_->Token(c.user);
    for (const auto& id : c.cart) {
      const auto added = stack_->Call("PATCH", "/cart?id=" + id, token);
      ASSERT_EQ(added.status, 200) << added.raw;
    }
    const auto paid = stack_->Call("POST", "/cart/pay", token);
    ASSERT_EQ(paid.status, 200) << paid.raw;
    EXPECT_EQ(paid.body.at("cart"), boost::json::array{});

    const auto received = stack_->Received("discount");
    ASSERT_FALSE(received.empty());
    const auto& request = received.back().at("request");
    EXPECT_EQ(request.at("UserInformation").at("ID"), c.user.c_str());
    EXPECT_EQ(request.at("UserInformation").at("CartPurchasesAmount").as_string(), "1020");
    const auto& products = request.at("Products").as_array();
    ASSERT_EQ(products.size(), c.products.size());
    for (std::size_t i = 0; i < products.size(); ++i) {
      const auto& [id, price, term] = c.products[i];
      EXPECT_EQ(products[i].at("ID").as_string(), id);
      EXPECT_EQ(products[i].at("Price").as_string(), std::to_string(price));
      EXPECT_EQ(products[i].at("Term").as_string(), std::to_string(term));
    }
    // The stand-in's price is the sum of the products: 2020.
    const auto wallet = WalletOf(c.user);
    EXPECT_EQ(wallet.Money, 100000 - 2020);
    EXPECT_EQ(wallet.Spent, 2020);
    const auto records = Purchases(c.user, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(PriceOf(records[0]), 2020);
  }
}

TEST_F(CheckoutE2E, AnEmptyCartPaysTheDiscountPriceAndPublishesNothing) {
  PrepareAccount("user-02", 500, {});
  const auto paid = stack_->Call("POST", "/cart/pay", stack_->Token("user-02"));
  ASSERT_EQ(paid.status, 200) << paid.raw;
  EXPECT_EQ(paid.body.at("cart"), boost::json::array{});
  EXPECT_EQ(paid.body.at("wallet").at("money"), 500);
  const auto records = Purchases("user-02", 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(PriceOf(records[0]), 0);
}

TEST_F(CheckoutE2E, FundsAreCheckedAgainstMoneyOnly) {
  struct Case {
    std::string name;
    std::string user;
    std::int64_t money;
    std::int64_t cash;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"equal balance pays to zero", "user-03", kPrice, kPrice, 200, ""},
      {"short by 150", "user-04", kPrice - 150, kPrice - 150, 402, "insufficient funds: 150"},
      {"cash large but money small", "user-05", kPrice - 1, 1'000'000, 402,
       "insufficient funds: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareAccount(c.user, c.money, {"tariff-p"});
    auto wallet = WalletOf(c.user);
    wallet.Cash = c.cash;
    testing::SeedWallet(stack_->Database().GetCollection("accounts"), c.user, wallet);

    const auto paid = stack_->Call("POST", "/cart/pay", stack_->Token(c.user));
    EXPECT_EQ(paid.status, c.status) << paid.raw;
    const auto after = WalletOf(c.user);
    auto account = accounts_->FindByUserID(core::Context::Background(), c.user);
    ASSERT_TRUE(account.has_value());
    if (c.status == 200) {
      EXPECT_EQ(after.Money, 0);
      EXPECT_EQ(after.Spent, kPrice);
      EXPECT_TRUE(account->Cart.empty());
    } else {
      EXPECT_EQ(MessageOf(paid), c.message);
      EXPECT_EQ(after, wallet) << "a refused checkout changed the wallet";
      EXPECT_EQ(account->Cart, std::vector<std::string>{"tariff-p"});
    }
  }
}

TEST_F(CheckoutE2E, CartRoutesCheckTheirInput) {
  PrepareAccount("user-06", 0, {});
  const auto token = stack_->Token("user-06");
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"blank id to add", "PATCH", "/cart?id=%20%20", 400,
       "failed to add cart item to user <user-06>: empty item id"},
      {"blank id to remove", "DELETE", "/cart?id=%20", 400,
       "failed to remove cart item from user <user-06>: empty item id"},
      {"unknown tariff", "PATCH", "/cart?id=nope", 404,
       "failed request with <nope> on <GetTariff> of <VeltrinClient>: tariff "
       "not found"},
      {"add", "PATCH", "/cart?id=tariff-b", 200, ""},
      {"add again keeps one copy", "PATCH", "/cart?id=tariff-b", 200, ""},
      {"remove what is absent", "DELETE", "/cart?id=tariff-a", 200, ""},
  };
  const auto catalogue_calls = stack_->Received("catalogue").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = stack_->Call(c.method, c.target, token);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    if (!c.message.empty()) EXPECT_EQ(MessageOf(answer), c.message);
    if (c.status == 200) EXPECT_EQ(answer.body.at("cart"), boost::json::array{"tariff-b"});
  }
  // The blank ids never reached the catalogue; the unknown one and the two adds
  // did.
  EXPECT_EQ(stack_->Received("catalogue").size(), catalogue_calls + 3);
}

TEST_F(CheckoutE2E, ChangeCurrencyOverTheWire) {
  PrepareAccount("user-07", 9000, {});
  const auto token = stack_->Token("user-07");
  const auto converter_calls = stack_->Received("currency").size();
  const auto blank = stack_->Call("PATCH", "/wallet", token, R"({"currency":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(MessageOf(blank),
            "empty currency key on <ChangeCurrency> of "
            "<WalletController>: invalid arguments");
  EXPECT_EQ(stack_->Received("currency").size(), converter_calls);

  const auto changed = stack_->Call("PATCH", "/wallet", token, R"({"currency":"USD"})");
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(changed.body.at("wallet").at("currency"), "USD");
  EXPECT_EQ(changed.body.at("wallet").at("cash"), 100);
  EXPECT_EQ(changed.body.at("wallet").at("money"), 9000);

  const auto missing =
      stack_->Call("PATCH", "/wallet", stack_->Token("user-39"), R"({"currency":"USD"})");
  EXPECT_EQ(missing.status, 404) << missing.raw;
}

// Many checkouts of one account at once: every kopeck is accounted for. A
// checkout that saw the cart before another emptied it buys the tariff; one
// that saw it empty buys nothing for the discount service's price of an empty
// cart (0). Either way each 200 leaves exactly one purchase record, and only
// the wallet's money pays for tariffs.
TEST_P(CheckoutRaceE2E, ConcurrentCheckoutsNeverSpendTheSameMoneyTwice) {
  constexpr int kCheckouts = 32;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string user = RaceUser(10 + round);
    const std::int64_t affordable = 3 + round * 2;
    const std::int64_t start = affordable * kPrice + kPrice / 2;
    PrepareAccount(user, start, {"tariff-p"});
    const auto token = stack_->Token(user);

    std::map<int, int> statuses;
    std::mutex mutex;
    std::latch go(kCheckouts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCheckouts; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        const auto answer = stack_->CallOn(i % Instances(), "POST", "/cart/pay", token);
        std::lock_guard lock(mutex);
        ++statuses[answer.status];
        if (answer.status != 200 && answer.status != 402 && answer.status != 409) {
          ADD_FAILURE() << answer.raw;
        }
      });
    }
    for (auto& thread : threads) thread.join();

    const auto wallet = WalletOf(user);
    const auto records = Purchases(user, static_cast<std::size_t>(statuses[200]));
    std::int64_t bought = 0;
    for (const auto& record : records) {
      if (PriceOf(record) == kPrice)
        ++bought;
      else
        EXPECT_EQ(PriceOf(record), 0);
    }
    EXPECT_EQ(static_cast<int>(records.size()), statuses[200]);
    // The first checkout to pay empties the cart, so one that reads the account after that pays
    // an empty cart: how many buy the tariff depends on timing, but never more than the wallet
    // affords. A 402 means the balance fell below one price, which takes every affordable
    // purchase, so then exactly that many were bought.
    const auto counts =
        fmt::format("200: {}, 402: {}, 409: {}", statuses[200], statuses[402], statuses[409]);
    EXPECT_GE(bought, 1) << counts;
    EXPECT_LE(bought, affordable) << counts;
    if (statuses[402] > 0) EXPECT_EQ(bought, affordable) << counts;
    EXPECT_EQ(wallet.Money, start - bought * kPrice);
    EXPECT_EQ(wallet.Spent, bought * kPrice);
    EXPECT_GE(wallet.Money, 0);
    EXPECT_EQ(statuses[200] + statuses[402] + statuses[409], kCheckouts);
  }
}

// Top-ups credited from this process race with checkouts over HTTP on one
// wallet: the end balance is the start plus every credit minus every debit, to
// the kopeck.
TEST_P(CheckoutRaceE2E, ConcurrentTopUpsAndCheckoutsBalanceExactly) {
  constexpr int kCheckouts = 24;
  constexpr int kTopUps = 16;
  constexpr std::int64_t kCredit = 70;
  auto currency = peers::NewCurrencyClient(log_.Logger(), {"http://127.0.0.1:1/change"});
  // Credits publish nothing; their records go to the service's database.
  auto settler = std::make_shared<const domain::settle::Settler>(
      log_.Logger(), accounts_, histories_, std::make_shared<testing::AcceptingProducer>());
  domain::wallet::WalletServiceImpl wallet_service(log_.Logger(), accounts_, currency, histories_,
                                                   settler);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string user = RaceUser(20 + round);
    const std::int64_t start = 4 * kPrice;
    PrepareAccount(user, start, {"tariff-p"});
    const auto token = stack_->Token(user);

    std::atomic<int> credited{0};
    std::map<int, int> statuses;
    std::mutex mutex;
    std::latch go(kCheckouts + kTopUps);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCheckouts; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        const auto answer = stack_->CallOn(i % Instances(), "POST", "/cart/pay", token);
        std::lock_guard lock(mutex);
        ++statuses[answer.status];
      });
    }
    for (int i = 0; i < kTopUps; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        const auto ctx = core::Context::Background();
        auto account = accounts_->FindByUserID(ctx, user);
        ASSERT_TRUE(account.has_value());
        auto result = wallet_service.ReplenishAccountWallet(
            ctx, domain::wallet::ReplenishAccountWallet{.Cash = kCredit,
                                                        .Currency = "RUB",
                                                        .PaymentID = fmt::format("{}-{}", user, i),
                                                        .Account = *account});
        if (result)
          ++credited;
        else
          EXPECT_TRUE(result.error().IsType(core::ErrConflict)) << result.error().Text();
      });
    }
    for (auto& thread : threads) thread.join();

    const auto records = Purchases(user, static_cast<std::size_t>(statuses[200]));
    std::int64_t debits = 0;
    for (const auto& record : records) debits += PriceOf(record);
    const auto wallet = WalletOf(user);
    EXPECT_EQ(static_cast<int>(records.size()), statuses[200]);
    EXPECT_EQ(wallet.Money, start + credited.load() * kCredit - debits);
    EXPECT_EQ(wallet.Spent, debits);
    EXPECT_EQ(wallet.PurchasesAmount, start + credited.load() * kCredit);
    EXPECT_GE(wallet.Money, 0);
    // A top-up may give up with 409 after its retries; it then changed nothing.
    EXPECT_GE(credited.load(), 1);
  }
}

// A stop while checkouts are in flight: the server drains them, and every debit that happened
// leaves its purchase record before the database is let go.
TEST(CheckoutShutdownE2E, AStopDuringCheckoutsKeepsEveryPurchaseRecord) {
  constexpr int kCheckouts = 12;
  auto stack = std::make_unique<Stack>(CheckoutStackOptions());
  testing::LockedLog log;
  const auto db = stack->Database();
  storage::MongoAccountRepository accounts({log.Logger(), db.GetCollection("accounts")});
  storage::MongoHistoryRepository histories({log.Logger(), db.GetCollection("histories")});
  const auto ctx = core::Context::Background();
  for (int i = 0; i < kCheckouts; ++i) {
    const std::string user = fmt::format("user-{:02}", i);
    ASSERT_EQ(stack->Call("POST", "/account", stack->Token(user)).status, 200);
    testing::SeedWallet(db.GetCollection("accounts"), user, {1000, "RUB", 0, 1000, 1000, ""});
    ASSERT_TRUE(accounts.AddItemToCart(ctx, user, "tariff-p"));
  }
  std::latch go(kCheckouts + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCheckouts; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      try {
        (void)stack->Call("POST", "/cart/pay", stack->Token(fmt::format("user-{:02}", i)));
      } catch (const std::exception&) {
        // Refused or cut by the stop: such a checkout may or may not have debited.
      }
    });
  }
  go.arrive_and_wait();
  // The stop aims at checkouts in flight: it comes once the first debit is in the database,
  // while the others are still on their way.
  const auto any_debited = [&] {
    for (int i = 0; i < kCheckouts; ++i) {
      auto account = accounts.FindByUserID(ctx, fmt::format("user-{:02}", i));
      if (account && account->Wallet.Spent > 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(testing::WaitFor(any_debited, 30s, 1ms)) << "no checkout debited";
  EXPECT_TRUE(stack->Stop(20s));
  for (auto& thread : threads) thread.join();

  int debited = 0;
  for (int i = 0; i < kCheckouts; ++i) {
    const std::string user = fmt::format("user-{:02}", i);
    auto account = accounts.FindByUserID(ctx, user);
    ASSERT_TRUE(account.has_value());
    const auto records = histories.CountAll(
        ctx, storage::GetHistories{
                 .Pagination = {.Page = 1, .Limit = 100}, .Type = "payCart", .UserID = user});
    ASSERT_TRUE(records.has_value());
    if (account->Wallet.Spent > 0) {
      ++debited;
      EXPECT_EQ(account->Wallet.Spent, kPrice) << user;
      EXPECT_EQ(*records, 1) << user << " was debited without its purchase record";
    } else {
      EXPECT_EQ(*records, 0) << user;
    }
  }
  EXPECT_GT(debited, 0);
  RecordProperty("debited_before_stop", debited);
  std::cerr << "debited before the stop: " << debited << " of " << kCheckouts << "\n";
}

}  // namespace
}  // namespace customer
