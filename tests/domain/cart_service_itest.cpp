// The checkout against the real database and the stand-in catalogue and discount service;
// publication goes through a producer of our own that can be told to refuse, as a broker that
// is down does.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/bounded_executor.h"
#include "domain/cart/cart_service.h"
#include "domain/settle/relay.h"
#include "domain/settle/settler.h"
#include "storage/history_repository.h"
#include "support/mongo_fixture.h"
#include "support/sandbox_peers.h"
#include "support/seed_wallet.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace customer::domain::cart {
namespace {

using namespace std::chrono_literals;

class SwitchableProducer final : public broker::TariffProducer {
 public:
  core::Status Send(const core::Context&, const std::string&,
                    const models::Tariff&) const override {
    return core::Fail("not used", core::ErrInternalError);
  }
  // While held, a call waits (as for a broker that does not answer yet) until released or
  // its context ends.
  core::Status Publish(const core::Context& ctx,
                       const std::vector<broker::Publication>& records) const override {
    std::unique_lock lock(mutex_);
    ++calls_;
    ++waiting_;
    while (held_ && !ctx.Done()) released_.wait_for(lock, std::chrono::milliseconds(5));
    --waiting_;
    if (held_) return core::Fail("broker did not answer", core::ErrInternalError);
    if (refuse) return core::Fail("broker refused", core::ErrInternalError);
    published_.insert(published_.end(), records.begin(), records.end());
    return {};
  }
  std::vector<broker::Publication> Published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }
  int Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int Waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }

  std::atomic<bool> refuse = false;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  mutable std::vector<broker::Publication> published_;
  mutable int calls_ = 0;
  mutable int waiting_ = 0;
  bool held_ = false;
};

// Lets a held producer go when it leaves scope, so a failing test does not leave a finisher
// thread waiting on it.
struct ReleaseAtExit {
  SwitchableProducer& producer;
  ~ReleaseAtExit() { producer.Release(); }
};

std::filesystem::path Seed() {
  const auto path =
      std::filesystem::temp_directory_path() / (testing::UniqueName("cart_seed") + ".json");
  boost::json::object privilege{{"_id", "p-p1"},       {"name", "p1"},        {"privilegeId", "p1"},
                                {"serviceKey", "svc"}, {"description", "p1"}, {"amount", 2},
                                {"type", "count"},     {"value", "2"},        {"price", 50}};
  boost::json::object tariff{{"_id", "tariff-p"},
                             {"name", "P"},
                             {"price", 0},
                             {"isCustom", false},
                             {"privileges", boost::json::array{privilege}},
                             {"isDeleted", false},
                             {"createdAt", "2024-01-10T00:00:00Z"},
                             {"updatedAt", "2024-01-10T00:00:00Z"}};
  boost::json::object other = tariff;
  other["_id"] = "tariff-q";
  boost::json::object seed{{"catalogue", {{"tariffs", boost::json::array{tariff, other}}}},
                           {"currency", {{"rates", {{"RUB", 1}}}}},
                           {"discount", {{"rules", boost::json::array{}}}}};
  std::ofstream(path) << boost::json::serialize(seed);
  return path;
}

class CartServiceTest : public testing::MongoFixture {
 protected:
  static void SetUpTestSuite() {
    peers_ = new testing::SandboxPeers(Seed(), {"catalogue", "currency", "discount"});
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  void SetUp() override {
    MongoFixture::SetUp();
    accounts_ = std::make_shared<storage::MongoAccountRepository>(
        storage::AccountRepositoryDeps{log_.Logger(), db_.GetCollection("accounts")});
    histories_ = std::make_shared<storage::MongoHistoryRepository>(
        storage::HistoryRepositoryDeps{log_.Logger(), db_.GetCollection("histories")});
    settler_ =
        std::make_shared<const settle::Settler>(log_.Logger(), accounts_, histories_, producer_);
    service_ = Service(peers_->BaseURL("discount"), 30s);
  }

  // A cart service over the real wallet; acts not finished at once are due to the relay
  // after `grace`.
  // With a `finisher`, the publication and the entry's removal run there, after the answer.
  std::unique_ptr<CartServiceImpl> Service(
      const std::string& discount, std::chrono::milliseconds grace,
      std::shared_ptr<core::BoundedExecutor> finisher = nullptr) {
    wallet_ = std::make_shared<wallet::WalletServiceImpl>(
        log_.Logger(), accounts_,
        peers::NewCurrencyClient(log_.Logger(), {peers_->BaseURL("currency")}), histories_,
        settler_, wallet::WalletServiceSettings{.Grace = grace}, nullptr, std::move(finisher));
    return std::make_unique<CartServiceImpl>(
        log_.Logger(), accounts_,
        peers::NewVeltrinClient(log_.Logger(), {peers_->BaseURL("catalogue")}),
        peers::NewDiscountClient(log_.Logger(), {discount}), wallet_,
        CartServiceSettings{.MaxItems = max_items_});
  }

  void Prepare(const std::string& user, std::int64_t money) {
    models::Account account;
    account.UserID = user;
    ASSERT_TRUE(accounts_->Insert(ctx_, account));
    testing::SeedWallet(db_.GetCollection("accounts"), user, {money, "RUB", 0, money, money, ""});
    ASSERT_TRUE(accounts_->AddItemToCart(ctx_, user, "tariff-p"));
  }

  std::vector<models::History> Records(const std::string& user) {
    auto found = histories_->FindMany(
        ctx_, storage::GetHistories{.Pagination = {.Page = 1, .Limit = 100}, .UserID = user});
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::vector<models::History>{};
  }

  std::vector<storage::OutboxEntry> Outbox() {
    auto entries = accounts_->DueOutboxEntries(ctx_, models::Now() + std::chrono::hours(1), 100);
    EXPECT_TRUE(entries.has_value());
    return entries ? *entries : std::vector<storage::OutboxEntry>{};
  }

  static inline testing::SandboxPeers* peers_ = nullptr;
  std::shared_ptr<storage::MongoAccountRepository> accounts_;
  std::shared_ptr<storage::MongoHistoryRepository> histories_;
  std::shared_ptr<SwitchableProducer> producer_ = std::make_shared<SwitchableProducer>();
  std::shared_ptr<const settle::Settler> settler_;
  std::shared_ptr<wallet::WalletServiceImpl> wallet_;
  std::unique_ptr<CartServiceImpl> service_;
  std::size_t max_items_ = 100;
};

TEST_F(CartServiceTest, AFullCartTakesNoOtherTariff) {
  max_items_ = 1;
  service_ = Service(peers_->BaseURL("discount"), 30s);
  models::Account account;
  account.UserID = "full";
  ASSERT_TRUE(accounts_->Insert(ctx_, account));
  const auto add = [&](const std::string& id) {
    return service_->Add(ctx_, AddItemToCart{.UserID = "full", .TariffID = id, .AccessToken = "t"});
  };
  ASSERT_TRUE(add("tariff-p").has_value());
  ASSERT_TRUE(add("tariff-p").has_value()) << "a tariff already in the cart takes no place";
  auto refused = add("tariff-q");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().IsType(core::ErrInvalidArgs));
  EXPECT_EQ(refused.error().Text(), "cart holds at most 1 items");
  auto stored = accounts_->FindByUserID(ctx_, "full");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Cart, std::vector<std::string>{"tariff-p"});
}

TEST_F(CartServiceTest, APaidCartIsRecordedPublishedAndEmptiedAtOnce) {
  Prepare("paid", 100);
  auto paid = service_->Pay(ctx_, "token", "paid");
  ASSERT_TRUE(paid.has_value()) << paid.error().Text();
  EXPECT_TRUE(paid->Cart.empty());
  EXPECT_EQ(paid->Wallet.Money, 0);
  EXPECT_EQ(paid->Wallet.Spent, 100);
  const auto records = Records("paid");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Key, "payCart");
  EXPECT_EQ(records[0].Comment, "Успешная оплата корзины");
  EXPECT_EQ(*records[0].RawDetails.Find("price"), models::AnyValue(std::int64_t{100}));
  const auto published = producer_->Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].Act.ends_with(":0")) << published[0].Act;
  EXPECT_TRUE(Outbox().empty());
  auto account = accounts_->FindByUserID(ctx_, "paid");
  ASSERT_TRUE(account.has_value());
  EXPECT_TRUE(account->Cart.empty());
}

// The broker refuses: the pay still answers with the money taken and the cart emptied, the
// record is stored, and the publication waits in the outbox until the relay, once the grace
// is over and the broker is back, publishes it under the same act header.
TEST_F(CartServiceTest, ARefusedPublicationIsLeftToTheRelayWhichPublishesItLater) {
  service_ = Service(peers_->BaseURL("discount"), 1ms);
  Prepare("refused", 1000);
  producer_->refuse = true;
  auto paid = service_->Pay(ctx_, "token", "refused");
  ASSERT_TRUE(paid.has_value()) << paid.error().Text();
  EXPECT_TRUE(paid->Cart.empty());
  EXPECT_EQ(paid->Wallet.Money, 900);
  EXPECT_EQ(Records("refused").size(), 1u);
  const auto waiting = Outbox();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].Publications.size(), 1u);
  EXPECT_TRUE(producer_->Published().empty());

  // The stored lease keeps milliseconds only: wait until the grace is over as the relay's
  // query sees it, so the holder really claims the entry.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto due = accounts_->DueOutboxEntries(ctx_, models::Now(), 10);
        return due && !due->empty();
      },
      std::chrono::seconds(5)));
  settle::Relay holder(log_.Logger(), accounts_, settler_,
                       settle::RelaySettings{.Lease = std::chrono::hours(1)});
  EXPECT_EQ(holder.RunOnce(ctx_), 0) << "published while the broker refuses";
  producer_->refuse = false;
  settle::Relay other(log_.Logger(), accounts_, settler_, settle::RelaySettings{});
  EXPECT_EQ(other.RunOnce(ctx_), 0) << "an entry under another instance's lease was taken";
  EXPECT_TRUE(producer_->Published().empty());

  // The holder dies: once its lease is over (seen from two hours on), the entry is free, and
  // the other instance finishes it.
  ASSERT_EQ(accounts_->ClaimOutboxEntry(ctx_, waiting[0].AccountID, waiting[0].ID,
                                        models::Now() + std::chrono::hours(2),
                                        models::Now() - std::chrono::seconds(1)),
            true);
  EXPECT_EQ(other.RunOnce(ctx_), 1);
  const auto published = producer_->Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].Act, waiting[0].ID + ":0");
  EXPECT_EQ(published[0].Value, waiting[0].Publications[0]);
  EXPECT_TRUE(Outbox().empty());
  EXPECT_EQ(Records("refused").size(), 1u) << "the record was stored twice";
}

// A relay attempt that fails (the broker still refuses) gives its claim back until its next
// pass instead of holding the entry for the whole lease, so the act goes out soon after the
// broker is back.
TEST_F(CartServiceTest, AFailedRelayAttemptGivesTheEntryBackByTheNextPass) {
  service_ = Service(peers_->BaseURL("discount"), 1ms);
  Prepare("retried", 1000);
  producer_->refuse = true;
  ASSERT_TRUE(service_->Pay(ctx_, "token", "retried").has_value());
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto due = accounts_->DueOutboxEntries(ctx_, models::Now(), 10);
        return due && !due->empty();
      },
      5s));
  settle::Relay relay(log_.Logger(), accounts_, settler_,
                      settle::RelaySettings{.Interval = 200ms, .Lease = std::chrono::hours(1)});
  EXPECT_EQ(relay.RunOnce(ctx_), 0) << "published while the broker refuses";
  const auto waiting = Outbox();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_LT(waiting[0].LeaseUntil, models::Now() + 1s) << "the failed attempt kept the lease";

  producer_->refuse = false;
  EXPECT_TRUE(testing::WaitFor([&] { return relay.RunOnce(ctx_) == 1; }, 5s, 50ms));
  EXPECT_EQ(producer_->Published().size(), 1u);
  EXPECT_TRUE(Outbox().empty());
}

// The answer goes out once the purchase's record is stored: the broker's acknowledgement and
// the entry's removal follow on the finisher. While the finisher waits for the broker it
// holds the entry, so a relay finds nothing it may take, even past the grace.
TEST_F(CartServiceTest, TheAnswerDoesNotWaitForTheBrokerAndThePublicationFollows) {
  const auto finisher = std::make_shared<core::BoundedExecutor>(1, 4);
  service_ = Service(peers_->BaseURL("discount"), 1ms, finisher);
  Prepare("early", 1000);
  producer_->Hold();
  const ReleaseAtExit release{*producer_};
  auto paid = service_->Pay(ctx_, "token", "early");
  ASSERT_TRUE(paid.has_value()) << paid.error().Text();
  EXPECT_TRUE(paid->Cart.empty());
  EXPECT_EQ(paid->Wallet.Money, 900);
  EXPECT_EQ(Records("early").size(), 1u) << "answered before the record was stored";
  EXPECT_TRUE(producer_->Published().empty());
  ASSERT_TRUE(testing::WaitFor([&] { return producer_->Waiting() == 1; }, 10s))
      << "the finisher never reached the broker";

  // The grace was a millisecond: the entry is held for as long as the finisher may work it.
  const auto held = Outbox();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_GT(held[0].LeaseUntil, models::Now() + 4s) << "the finisher works an act it does not hold";
  settle::Relay relay(log_.Logger(), accounts_, settler_, settle::RelaySettings{.Lease = 2s});
  EXPECT_EQ(relay.RunOnce(ctx_), 0);
  EXPECT_EQ(producer_->Calls(), 1) << "the relay worked an act its finisher still held";

  producer_->Release();
  EXPECT_TRUE(
      testing::WaitFor([&] { return producer_->Published().size() == 1 && Outbox().empty(); }, 10s))
      << "published " << producer_->Published().size() << ", outbox " << Outbox().size();
  EXPECT_EQ(Records("early").size(), 1u);
  EXPECT_TRUE(finisher->Stop(core::Context::WithTimeout(ctx_, 10s)));
}

// A finisher whose queue is full is not waited for: the pay answers, its record stored, and
// the entry stays on the account for the relay, which publishes it once after the grace.
TEST_F(CartServiceTest, AFullFinisherLeavesTheActToTheRelayWhichFinishesItOnce) {
  const auto full = std::make_shared<core::BoundedExecutor>(1, 0);
  service_ = Service(peers_->BaseURL("discount"), 1ms, full);
  Prepare("crowded", 1000);
  auto paid = service_->Pay(ctx_, "token", "crowded");
  ASSERT_TRUE(paid.has_value()) << paid.error().Text();
  EXPECT_EQ(paid->Wallet.Money, 900);
  EXPECT_EQ(Records("crowded").size(), 1u);
  EXPECT_TRUE(producer_->Published().empty());
  const auto waiting = Outbox();
  ASSERT_EQ(waiting.size(), 1u) << "the act left neither to the finisher nor to the relay";
  EXPECT_EQ(waiting[0].Publications.size(), 1u);
  EXPECT_EQ(log_.LevelOf("finisher full or stopped, checkout left to the relay on "
                         "<WithdrawAccountWalletMoney> of "
                         "<WalletService>"),
            "warn");

  settle::Relay relay(log_.Logger(), accounts_, settler_, settle::RelaySettings{});
  ASSERT_TRUE(testing::WaitFor([&] { return relay.RunOnce(ctx_) == 1; }, 15s, 50ms));
  EXPECT_EQ(relay.RunOnce(ctx_), 0);
  const auto published = producer_->Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].Act, waiting[0].ID + ":0");
  EXPECT_TRUE(Outbox().empty());
  EXPECT_EQ(Records("crowded").size(), 1u) << "the record was stored twice";
}

// A pay whose cart changed after it was priced takes nothing: a second pay of a cart a first
// one already paid, and a pay of a cart that got another item meanwhile.
TEST_F(CartServiceTest, ACartChangedAfterPricingPaysNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string&, const wallet::WithdrawAccountWallet&)> meanwhile;
    std::int64_t money_after;
  };
  const std::vector<Case> cases = {
      {"paid by another checkout",
       [this](const std::string&, const wallet::WithdrawAccountWallet& same) {
         ASSERT_TRUE(wallet_->WithdrawAccountWalletMoney(ctx_, same));
       },
       900},
      {"another item added",
       [this](const std::string& user, const wallet::WithdrawAccountWallet&) {
         ASSERT_TRUE(accounts_->AddItemToCart(ctx_, user, "tariff-q"));
       },
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "changed-" + std::to_string(&c - cases.data());
    Prepare(user, 1000);
    auto priced = accounts_->FindByUserID(ctx_, user);
    ASSERT_TRUE(priced.has_value());
    models::History purchase;
    purchase.Key = "payCart";
    const wallet::WithdrawAccountWallet pay{
        .Money = 100, .Account = *priced, .Purchase = purchase, .Publications = {"x"}};
    c.meanwhile(user, pay);
    auto second = wallet_->WithdrawAccountWalletMoney(ctx_, pay);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().IsType(core::ErrConflict)) << second.error().Text();
    EXPECT_EQ(second.error().Text(), "cart changed during payment");
    auto after = accounts_->FindByUserID(ctx_, user);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->Wallet.Money, c.money_after);
  }
}

TEST_F(CartServiceTest, FailuresBeforeTheDebitChangeNothing) {
  struct Case {
    std::string name;
    std::string user;
    std::function<void()> arrange;
    const core::ErrorType* kind;
  };
  const std::vector<Case> cases = {
      {"no account", "nobody", [] {}, &core::ErrNotFound},
      {"unknown tariff in the cart", "unknown",
       [this] {
         Prepare("unknown", 1000);
         ASSERT_TRUE(accounts_->AddItemToCart(ctx_, "unknown", "missing"));
       },
       &core::ErrNotFound},
      {"short of money", "short", [this] { Prepare("short", 99); }, &core::ErrInsufficientFunds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto before = accounts_->FindByUserID(ctx_, c.user);
    auto paid = service_->Pay(ctx_, "token", c.user);
    ASSERT_FALSE(paid.has_value());
    EXPECT_TRUE(paid.error().IsType(*c.kind)) << paid.error().Text();
    if (before) {
      auto after = accounts_->FindByUserID(ctx_, c.user);
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->Wallet, before->Wallet);
      EXPECT_EQ(after->Cart, before->Cart);
    }
  }
  EXPECT_TRUE(producer_->Published().empty());
  EXPECT_TRUE(Records("unknown").empty());
  EXPECT_TRUE(Records("short").empty());
  EXPECT_TRUE(Outbox().empty());
}

TEST_F(CartServiceTest, ADiscountServiceThatIsDownChangesNothing) {
  Prepare("nodiscount", 1000);
  auto service = Service("127.0.0.1:1", 30s);
  auto paid = service->Pay(core::Context::WithTimeout(ctx_, 5s), "token", "nodiscount");
  ASSERT_FALSE(paid.has_value());
  EXPECT_TRUE(paid.error().IsType(core::ErrInternalError)) << paid.error().Text();
  auto after = accounts_->FindByUserID(ctx_, "nodiscount");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Wallet.Money, 1000);
}

}  // namespace
}  // namespace customer::domain::cart
