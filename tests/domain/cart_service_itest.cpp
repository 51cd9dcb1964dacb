// The checkout against the real database and the stand-in catalogue and discount service;
// publication goes through a broker service of our own that can be told to refuse.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <mutex>

#include "domain/cart/cart_service.h"
#include "domain/history/history_service.h"
#include "support/mongo_fixture.h"
#include "support/sandbox_peers.h"
#include "support/test_env.h"

namespace customer::domain::cart {
namespace {

using namespace std::chrono_literals;

class RecordingHistory final : public history::HistoryService {
 public:
  core::Result<models::History> CreateHistory(const core::Context&,
                                              models::History history) override {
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
  std::mutex mutex_;
  std::vector<models::History> records_;
};

// Publishes nothing; refuses every tariff when told to, as a broker that is down does.
class SwitchableBroker final : public broker::TariffBrokerService {
 public:
  core::Status Send(const core::Context&, const std::string&,
                    const models::Tariff*) const override {
    return {};
  }
  std::vector<core::Error> SendMany(const core::Context& ctx, const std::string&,
                                    const std::vector<models::Tariff>& tariffs) const override {
    std::vector<core::Error> errors;
    if (ctx.Done()) errors.push_back(core::Error::New("context ended", core::ErrInternalError));
    sent_ += tariffs.size();
    if (refuse) {
      for (const auto& tariff : tariffs) {
        errors.push_back(core::Error::New("broker refused " + tariff.ID, core::ErrInternalError));
      }
    }
    return errors;
  }
  std::vector<models::Privilege> Read(const core::Context&) const override { return {}; }

  bool refuse = false;
  mutable std::size_t sent_ = 0;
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
  boost::json::object seed{{"catalogue", {{"tariffs", boost::json::array{tariff}}}},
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
    auto wallet = std::make_shared<wallet::WalletServiceImpl>(
        log_.Logger(), accounts_,
        peers::NewCurrencyClient(log_.Logger(), {peers_->BaseURL("currency")}), history_,
        background_);
    service_ = std::make_unique<CartServiceImpl>(
        log_.Logger(), accounts_,
        peers::NewVeltrinClient(log_.Logger(), {peers_->BaseURL("catalogue")}),
        peers::NewDiscountClient(log_.Logger(), {peers_->BaseURL("discount")}), wallet, history_,
        broker_, background_);
  }

  void Prepare(const std::string& user, std::int64_t money) {
    models::Account account;
    account.UserID = user;
    ASSERT_TRUE(accounts_->Insert(ctx_, account));
    ASSERT_TRUE(accounts_->ChangeWallet(ctx_, user, {money, "RUB", 0, money, money, ""}));
    ASSERT_TRUE(accounts_->AddItemToCart(ctx_, user, "tariff-p"));
  }

  static inline testing::SandboxPeers* peers_ = nullptr;
  std::shared_ptr<storage::MongoAccountRepository> accounts_;
  std::shared_ptr<RecordingHistory> history_ = std::make_shared<RecordingHistory>();
  std::shared_ptr<core::TaskGroup> background_ = std::make_shared<core::TaskGroup>();
  std::shared_ptr<SwitchableBroker> broker_ = std::make_shared<SwitchableBroker>();
  std::unique_ptr<CartServiceImpl> service_;
};

TEST_F(CartServiceTest, ARefusedPublicationKeepsTheDebitTheRecordAndTheCart) {
  Prepare("refused", 1000);
  broker_->refuse = true;
  auto paid = service_->Pay(ctx_, "token", "refused");
  ASSERT_FALSE(paid.has_value());
  EXPECT_TRUE(paid.error().IsType(core::ErrInternalError));
  EXPECT_EQ(paid.error().Text(), "failed to send tariffs to broker");

  auto account = accounts_->FindByUserID(ctx_, "refused");
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->Wallet.Money, 900);
  EXPECT_EQ(account->Wallet.Spent, 100);
  EXPECT_EQ(account->Cart, std::vector<std::string>{"tariff-p"});
  ASSERT_TRUE(background_->Wait(core::Context::WithTimeout(ctx_, 10s)));
  const auto records = history_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Key, "payCart");
  EXPECT_EQ(records[0].Comment, "Успешная оплата корзины");
  EXPECT_EQ(*records[0].RawDetails.Find("price"), models::AnyValue(std::int64_t{100}));
}

TEST_F(CartServiceTest, APaidCartIsPublishedAndEmptied) {
  Prepare("paid", 100);
  auto paid = service_->Pay(ctx_, "token", "paid");
  ASSERT_TRUE(paid.has_value()) << paid.error().Text();
  EXPECT_TRUE(paid->Cart.empty());
  EXPECT_EQ(paid->Wallet.Money, 0);
  EXPECT_EQ(broker_->sent_, 1u);
  auto account = accounts_->FindByUserID(ctx_, "paid");
  ASSERT_TRUE(account.has_value());
  EXPECT_TRUE(account->Cart.empty());
}

// The real wallet, after whose debit the client goes away.
class HangUpAfterDebit final : public wallet::WalletService {
 public:
  HangUpAfterDebit(std::shared_ptr<wallet::WalletService> inner, core::Context request)
      : inner_(std::move(inner)), request_(std::move(request)) {}
  core::Result<models::Account> ReplenishAccountWallet(
      const core::Context& ctx, const wallet::ReplenishAccountWallet& r) override {
    return inner_->ReplenishAccountWallet(ctx, r);
  }
  core::Result<models::Account> WithdrawAccountWalletMoney(
      const core::Context& ctx, const wallet::WithdrawAccountWallet& r) override {
    auto debited = inner_->WithdrawAccountWalletMoney(ctx, r);
    request_.Cancel();
    return debited;
  }
  core::Result<models::Account> ChangeCurrency(const core::Context& ctx, const std::string& u,
                                               const std::string& c) override {
    return inner_->ChangeCurrency(ctx, u, c);
  }

 private:
  std::shared_ptr<wallet::WalletService> inner_;
  core::Context request_;
};

TEST_F(CartServiceTest, AClientGoneAfterTheDebitStillGetsItsTariffsPublished) {
  Prepare("gone", 1000);
  const auto request = core::Context::WithCancel(ctx_);
  auto wallet = std::make_shared<HangUpAfterDebit>(
      std::make_shared<wallet::WalletServiceImpl>(
          log_.Logger(), accounts_,
          peers::NewCurrencyClient(log_.Logger(), {peers_->BaseURL("currency")}), history_,
          background_),
      request);
  CartServiceImpl service(log_.Logger(), accounts_,
                          peers::NewVeltrinClient(log_.Logger(), {peers_->BaseURL("catalogue")}),
                          peers::NewDiscountClient(log_.Logger(), {peers_->BaseURL("discount")}),
                          wallet, history_, broker_, background_);
  auto paid = service.Pay(request, "token", "gone");
  ASSERT_TRUE(paid.has_value()) << paid.error().Text();
  EXPECT_EQ(broker_->sent_, 1u);
  auto account = accounts_->FindByUserID(ctx_, "gone");
  ASSERT_TRUE(account.has_value());
  EXPECT_TRUE(account->Cart.empty());
  EXPECT_EQ(account->Wallet.Money, 900);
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
  EXPECT_EQ(broker_->sent_, 0u);
  ASSERT_TRUE(background_->Wait(core::Context::WithTimeout(ctx_, 10s)));
  EXPECT_TRUE(history_->Records().empty());
}

TEST_F(CartServiceTest, ADiscountServiceThatIsDownChangesNothing) {
  Prepare("nodiscount", 1000);
  auto wallet = std::make_shared<wallet::WalletServiceImpl>(
      log_.Logger(), accounts_, peers::NewCurrencyClient(log_.Logger(), {"http://127.0.0.1:1/x"}),
      history_, background_);
  CartServiceImpl service(log_.Logger(), accounts_,
                          peers::NewVeltrinClient(log_.Logger(), {peers_->BaseURL("catalogue")}),
                          peers::NewDiscountClient(log_.Logger(), {"127.0.0.1:1"}), wallet,
                          history_, broker_, background_);
  auto paid = service.Pay(core::Context::WithTimeout(ctx_, 5s), "token", "nodiscount");
  ASSERT_FALSE(paid.has_value());
  EXPECT_TRUE(paid.error().IsType(core::ErrInternalError)) << paid.error().Text();
  auto after = accounts_->FindByUserID(ctx_, "nodiscount");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Wallet.Money, 1000);
}

}  // namespace
}  // namespace customer::domain::cart
