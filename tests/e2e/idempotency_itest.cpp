// Idempotency keys over the wire: POST /wallet and POST /cart/pay with an "Idempotency-Key"
// header, on the service started as a child process against the test database, broker and
// the stand-in peers. Money only ever moves through the service's own road here (a link, the
// gateway's report, a checkout), so every figure is what a client would see.
#include <gtest/gtest.h>

#include <barrier>
#include <boost/json.hpp>
#include <csignal>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "support/peer_seeds.h"
#include "support/service_stack.h"

namespace customer {
namespace {

using Stack = testing::ServiceStack;
using testing::MessageOf;

constexpr std::int64_t kPrice = 700;
constexpr const char* kTariff = "tariff-idem";
constexpr const char* kTopUp =
    R"({"type":"qiwi","currency":"RUB","amount":5000,"phoneNumber":"+79001234567"})";

Stack::Options IdempotencyStackOptions() {
  const auto tariff =
      testing::SeedTariff(kTariff, 0, boost::json::array{testing::SeedPrivilege("idem", kPrice)});
  Stack::Options options;
  options.users = 20;
  options.money_seed = {{"catalogue", {{"tariffs", boost::json::array{tariff}}}}};
  return options;
}

class IdempotencyE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new Stack(IdempotencyStackOptions()); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }

  static testing::Answer Call(const std::string& user, std::string_view method,
                              std::string_view target, std::optional<std::string> body,
                              const std::string& key) {
    std::map<std::string, std::string> headers;
    if (!key.empty()) headers["Idempotency-Key"] = key;
    return stack_->Call(method, target, stack_->Token(user), std::move(body), headers);
  }

  static std::int64_t Money(const std::string& user) {
    const auto account = stack_->Call("GET", "/account", stack_->Token(user));
    EXPECT_EQ(account.status, 200) << account.raw;
    return account.body.at("wallet").at("money").to_number<std::int64_t>();
  }

  // An account holding 5000 through a link and the gateway's report, with the tariff in its
  // cart.
  static void PrepareBuyer(const std::string& user) {
    ASSERT_EQ(stack_->Call("POST", "/account", stack_->Token(user)).status, 200);
    ASSERT_EQ(Call(user, "POST", "/wallet", kTopUp, "").status, 200);
    const auto report = stack_->ReportPayment("success");
    ASSERT_EQ(report.at("deliveries").at(0).at("status"), "OK") << boost::json::serialize(report);
    ASSERT_EQ(Money(user), 5000);
    ASSERT_EQ(stack_->Call("PATCH", std::string("/cart?id=") + kTariff, stack_->Token(user)).status,
              200);
  }

  static Stack* stack_;
};
Stack* IdempotencyE2E::stack_ = nullptr;

TEST_F(IdempotencyE2E, ARepeatedCheckoutReplaysTheFirstAnswerAndMovesNoMoney) {
  const std::string user = "user-00";
  PrepareBuyer(user);
  const auto first = Call(user, "POST", "/cart/pay", std::nullopt, "pay-1");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body.at("wallet").at("money"), 5000 - kPrice);
  // The tariff again in the cart: a repeat that ran again would pay it.
  ASSERT_EQ(stack_->Call("PATCH", std::string("/cart?id=") + kTariff, stack_->Token(user)).status,
            200);

  const auto repeat = Call(user, "POST", "/cart/pay", std::nullopt, "pay-1");
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.raw, first.raw);
  EXPECT_EQ(Money(user), 5000 - kPrice);

  // A body under the same key is another request; another key is a new checkout.
  const auto other_body = Call(user, "POST", "/cart/pay", "{}", "pay-1");
  EXPECT_EQ(other_body.status, 422) << other_body.raw;
  EXPECT_EQ(MessageOf(other_body),
            "Idempotency-Key has already been used with another request body");
  EXPECT_EQ(Money(user), 5000 - kPrice);
  const auto second = Call(user, "POST", "/cart/pay", std::nullopt, "pay-2");
  EXPECT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(Money(user), 5000 - 2 * kPrice);
}

TEST_F(IdempotencyE2E, ARepeatedLinkRequestOpensOnePayment) {
  const std::string user = "user-01";
  ASSERT_EQ(stack_->Call("POST", "/account", stack_->Token(user)).status, 200);
  const auto before = stack_->Received("payment").size();
  const auto first = Call(user, "POST", "/wallet", kTopUp, "link-1");
  ASSERT_EQ(first.status, 200) << first.raw;
  const auto repeat = Call(user, "POST", "/wallet", kTopUp, "link-1");
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.raw, first.raw);
  EXPECT_EQ(stack_->Received("payment").size(), before + 1);

  const auto other = Call(user, "POST", "/wallet",
                          R"({"type":"qiwi","currency":"RUB","amount":9000,)"
                          R"("phoneNumber":"+79001234567"})",
                          "link-1");
  EXPECT_EQ(other.status, 422) << other.raw;
  EXPECT_EQ(stack_->Received("payment").size(), before + 1);
}

TEST_F(IdempotencyE2E, MalformedKeysAreRefusedAndNothingRuns) {
  const std::string user = "user-02";
  ASSERT_EQ(stack_->Call("POST", "/account", stack_->Token(user)).status, 200);
  const auto before = stack_->Received("payment").size();
  // A control character never gets this far: the HTTP parser refuses the header itself. Bytes
  // past ASCII pass the parser and must meet the key's own rule.
  for (const std::string key : {std::string(256, 'k'), std::string("ключ")}) {
    const auto answer = Call(user, "POST", "/wallet", kTopUp, key);
    EXPECT_EQ(answer.status, 400) << answer.raw;
  }
  EXPECT_EQ(stack_->Received("payment").size(), before);
}

// Concurrent repeats of one link request over real connections, several rounds: the gateway
// sees one payment per key; the other callers get the first answer or 409.
TEST_F(IdempotencyE2E, ConcurrentRepeatsOpenOnePaymentPerKey) {
  const std::string user = "user-03";
  ASSERT_EQ(stack_->Call("POST", "/account", stack_->Token(user)).status, 200);
  constexpr int kRounds = 4;
  constexpr int kCallers = 6;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "race-" + std::to_string(round);
    const auto before = stack_->Received("payment").size();
    std::barrier start(kCallers);
    std::vector<std::future<testing::Answer>> answers;
    for (int i = 0; i < kCallers; ++i) {
      answers.push_back(std::async(std::launch::async, [&] {
        start.arrive_and_wait();
        return Call(user, "POST", "/wallet", kTopUp, key);
      }));
    }
    std::string first_raw;
    for (auto& future : answers) {
      const auto answer = future.get();
      if (answer.status == 200) {
        if (first_raw.empty()) first_raw = answer.raw;
        EXPECT_EQ(answer.raw, first_raw) << "round " << round;
      } else {
        EXPECT_EQ(answer.status, 409) << "round " << round << ": " << answer.raw;
      }
    }
    EXPECT_EQ(stack_->Received("payment").size(), before + 1) << "round " << round;
  }
}

// The kept answer lives in the database: a repeat after the process died still replays it.
TEST_F(IdempotencyE2E, ARepeatAfterTheServiceRestartedStillReplays) {
  const std::string user = "user-04";
  PrepareBuyer(user);
  const auto first = Call(user, "POST", "/cart/pay", std::nullopt, "pay-restart");
  ASSERT_EQ(first.status, 200) << first.raw;
  ASSERT_EQ(stack_->Call("PATCH", std::string("/cart?id=") + kTariff, stack_->Token(user)).status,
            200);

  stack_->Restart(0);  // SIGKILL, as a crash, then started again

  const auto repeat = Call(user, "POST", "/cart/pay", std::nullopt, "pay-restart");
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.raw, first.raw);
  EXPECT_EQ(Money(user), 5000 - kPrice);
}

}  // namespace
}  // namespace customer
