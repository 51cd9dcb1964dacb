// Money writes whose outcome the service cannot see, and payments that two accounts claim, over
// the wire: the service started as a child process against the test database (through a proxy
// that can lose one reply), broker and stand-in peers.
// A pay or a credit whose reply never came is looked up by its act before anything is
// answered; a pay repeated under its Idempotency-Key after a crash or a lost reply answers the
// act that committed and pays nothing again, even when the cart was filled anew meanwhile; a
// payment already credited to another account is refused and raised as an alarm.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/metrics_text.h"
#include "support/money_ledger.h"
#include "support/payment_delivery.h"
#include "support/peer_seeds.h"
#include "support/reply_dropper.h"
#include "support/service_stack.h"
#include "support/test_env.h"

namespace customer {
namespace {

using namespace std::chrono_literals;
using Stack = testing::ServiceStack;

constexpr std::int64_t kPrice = 340;
constexpr std::int64_t kTopUp = 1000;
constexpr const char* kTariff = "tariff-unseen";
// The checkout's and the credit's own writes: the only updates that append to the outbox.
const std::vector<std::string> kMoneyWrite = {"findAndModify", "$push", "outbox"};

Stack::Options UnseenOptions(int mongo_port) {
  Stack::Options options;
  options.users = 8;
  options.money_seed = {
      {"catalogue",
       {{"tariffs", boost::json::array{testing::SeedTariff(
                        kTariff, 0, boost::json::array{testing::SeedPrivilege("unseen", kPrice)})}}}}};
  options.env = {{"MONGO_PORT", std::to_string(mongo_port)},
                 // A lost reply is given up on quickly, and what a dead process left is
                 // finished by the relay within seconds.
                 {"MONGO_SOCKET_TIMEOUT_MS", "1500"},
                 {"OUTBOX_GRACE_MS", "1000"},
                 {"OUTBOX_RELAY_INTERVAL_MS", "200"}};
  return options;
}

std::string User(int n) { return fmt::format("user-{:02}", n); }

std::map<std::string, std::string> Key(const std::string& key) {
  return {{"Idempotency-Key", key}};
}

// The user's ledger once every act of theirs is finished, and the cart as it is now.
struct Books {
  testing::Ledger ledger;
  std::vector<std::string> cart;
};

Books ReadBooks(const Stack& stack, const std::string& user) {
  Books books{.ledger = testing::ReadLedger(stack.Database(), user), .cart = {}};
  EXPECT_TRUE(testing::Balances(books.ledger)) << user;
  const auto account = stack.Call("GET", "/account", stack.Token(user));
  EXPECT_EQ(account.status, 200) << account.raw;
  for (const auto& id : account.body.at("cart").as_array()) {
    books.cart.emplace_back(id.as_string());
  }
  return books;
}

double MetricOf(const Stack& stack, std::string_view name,
                const std::map<std::string, std::string>& labels) {
  const auto samples = testing::ParseSamples(stack.Admin("/metrics").raw);
  return testing::Sample(samples, name, labels).value_or(0);
}

// An account holding one gateway payment, with the tariff in its cart.
void OpenShopper(const Stack& stack, const std::string& user) {
  ASSERT_EQ(stack.Call("POST", "/account", stack.Token(user)).status, 200);
  const auto paid = testing::DeliverPayment(stack.GRPCTarget(),
                                            testing::PaymentEvent(user, "in-" + user, kTopUp));
  ASSERT_TRUE(paid.ok()) << paid.error_message();
  ASSERT_EQ(stack.Call("PATCH", std::string("/cart?id=") + kTariff, stack.Token(user)).status, 200);
}

class UnseenOutcomeE2E : public ::testing::Test {
 protected:
  testing::ReplyDropper dropper_{testing::TestMongoHost(), std::stoi(testing::TestMongoPort())};
  Stack stack_{UnseenOptions(dropper_.Port())};
};

// The checkout's write reaches the database and its reply is lost. The first answer is the
// committed purchase (or 503 while that cannot be told); a repeat under the key, after another
// tab filled the cart again, answers the same purchase and leaves the new cart alone.
TEST_F(UnseenOutcomeE2E, ACheckoutWhoseReplyWasLostIsPaidOnce) {
  const std::string user = User(1);
  OpenShopper(stack_, user);
  const auto token = stack_.Token(user);
  dropper_.Arm(kMoneyWrite);
  const auto first = stack_.Call("POST", "/cart/pay", token, std::nullopt, Key("lost-pay"));
  ASSERT_EQ(dropper_.Dropped(), 1) << "the write's reply was never lost: " << first.raw;
  EXPECT_TRUE(first.status == 200 || first.status == 503) << first.raw;
  if (first.status == 200) {
    EXPECT_TRUE(first.body.at("cart").as_array().empty()) << first.raw;
    EXPECT_EQ(first.body.at("wallet").at("money").to_number<std::int64_t>(), kTopUp - kPrice);
  }
  EXPECT_GE(MetricOf(stack_, "customer_money_outcomes_resolved_total",
                     {{"act", "checkout"}, {"outcome", "committed"}}),
            first.status == 200 ? 1 : 0);

  ASSERT_EQ(stack_.Call("PATCH", std::string("/cart?id=") + kTariff, token).status, 200);
  const auto again = stack_.Call("POST", "/cart/pay", token, std::nullopt, Key("lost-pay"));
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_TRUE(again.body.at("cart").as_array().empty()) << again.raw;

  const auto books = ReadBooks(stack_, user);
  EXPECT_EQ(books.ledger.money, kTopUp - kPrice);
  EXPECT_EQ(books.ledger.purchases, 1);
  EXPECT_EQ(books.cart, std::vector<std::string>{kTariff}) << "the refilled cart was paid";
}

// The credit's write reaches the database and its reply is lost: the delivery is acknowledged
// once the credit is found (or answered UNAVAILABLE), the gateway's repeat changes nothing.
TEST_F(UnseenOutcomeE2E, ACreditWhoseReplyWasLostIsCreditedOnce) {
  const std::string user = User(2);
  ASSERT_EQ(stack_.Call("POST", "/account", stack_.Token(user)).status, 200);
  const auto event = testing::PaymentEvent(user, "lost-credit", kTopUp);
  dropper_.Arm(kMoneyWrite);
  const auto first = testing::DeliverPayment(stack_.GRPCTarget(), event);
  ASSERT_EQ(dropper_.Dropped(), 1) << "the write's reply was never lost";
  EXPECT_TRUE(first.ok() || first.error_code() == grpc::StatusCode::UNAVAILABLE)
      << first.error_code() << " " << first.error_message();
  const auto again = testing::DeliverPayment(stack_.GRPCTarget(), event);
  EXPECT_TRUE(again.ok()) << again.error_message();

  const auto books = ReadBooks(stack_, user);
  EXPECT_EQ(books.ledger.money, kTopUp);
  EXPECT_EQ(books.ledger.top_ups, 1);
}

// The process dies right after the checkout's write. Started again, a repeat under the key,
// with the cart filled anew, answers the purchase that was made and pays nothing more; the
// first run's claim has not run out, so nothing but the act itself can have told.
TEST_F(UnseenOutcomeE2E, ARepeatAfterACrashAnswersTheCommittedPurchase) {
  const std::string user = User(3);
  OpenShopper(stack_, user);
  const auto token = stack_.Token(user);
  stack_.Restart(0, {{"CUSTOMER_FAULT_POINTS", "enabled"},
                     {"CUSTOMER_FAULT_POINT", "checkout.after-write"}});
  try {
    const auto answer = stack_.Call("POST", "/cart/pay", token, std::nullopt, Key("crash-pay"));
    ADD_FAILURE() << "answered " << answer.status << " past the crash point: " << answer.raw;
  } catch (const std::exception&) {
    // The connection dies with the process.
  }
  ASSERT_TRUE(stack_.WaitExit(0, 30s).has_value()) << "the process did not reach the point";
  stack_.Restart(0, {{"CUSTOMER_FAULT_POINT", ""}, {"CUSTOMER_FAULT_POINTS", ""}});

  ASSERT_EQ(stack_.Call("PATCH", std::string("/cart?id=") + kTariff, token).status, 200);
  const auto again = stack_.Call("POST", "/cart/pay", token, std::nullopt, Key("crash-pay"));
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_TRUE(again.body.at("cart").as_array().empty()) << again.raw;
  const auto replay = stack_.Call("POST", "/cart/pay", token, std::nullopt, Key("crash-pay"));
  EXPECT_EQ(replay.status, 200) << replay.raw;

  const auto books = ReadBooks(stack_, user);
  EXPECT_EQ(books.ledger.money, kTopUp - kPrice);
  EXPECT_EQ(books.ledger.purchases, 1);
  EXPECT_EQ(books.cart, std::vector<std::string>{kTariff}) << "the refilled cart was paid";
}

// One payment id reported for two accounts: the second is refused and raised, whether the
// first is another user's or the same user's account from before a deletion (its record still
// owed by the old account's outbox).
TEST_F(UnseenOutcomeE2E, APaymentCreditedToAnotherAccountIsRefusedAndRaised) {
  const std::string first = User(4);
  const std::string second = User(5);
  ASSERT_EQ(stack_.Call("POST", "/account", stack_.Token(first)).status, 200);
  ASSERT_EQ(stack_.Call("POST", "/account", stack_.Token(second)).status, 200);
  ASSERT_TRUE(testing::DeliverPayment(stack_.GRPCTarget(),
                                      testing::PaymentEvent(first, "shared-payment", kTopUp))
                  .ok());
  const auto stolen = testing::DeliverPayment(
      stack_.GRPCTarget(), testing::PaymentEvent(second, "shared-payment", kTopUp));
  EXPECT_FALSE(stolen.ok());
  EXPECT_EQ(MetricOf(stack_, "customer_money_alarms_total", {{"kind", "other_user"}}), 1);

  // The same user, whose credit's record still waits in the outbox of the account it deleted.
  const std::string user = User(6);
  const auto token = stack_.Token(user);
  ASSERT_EQ(stack_.Call("POST", "/account", token).status, 200);
  const auto event = testing::PaymentEvent(user, "before-deletion", kTopUp);
  stack_.Restart(0, {{"CUSTOMER_FAULT_POINTS", "enabled"},
                     {"CUSTOMER_FAULT_POINT", "credit.after-write"}});
  EXPECT_FALSE(testing::DeliverPayment(stack_.GRPCTarget(), event).ok());
  ASSERT_TRUE(stack_.WaitExit(0, 30s).has_value());
  stack_.Restart(0, {{"CUSTOMER_FAULT_POINT", ""}, {"CUSTOMER_FAULT_POINTS", ""}});
  ASSERT_EQ(stack_.Call("DELETE", "/account", token).status, 200);
  ASSERT_EQ(stack_.Call("POST", "/account", token).status, 200);
  EXPECT_FALSE(testing::DeliverPayment(stack_.GRPCTarget(), event).ok());
  EXPECT_EQ(MetricOf(stack_, "customer_money_alarms_total", {{"kind", "earlier_account"}}), 1);
  const auto account = stack_.Call("GET", "/account", token);
  EXPECT_EQ(account.body.at("wallet").at("money").to_number<std::int64_t>(), 0) << account.raw;
  EXPECT_EQ(ReadBooks(stack_, second).ledger.money, 0);
}

}  // namespace
}  // namespace customer
