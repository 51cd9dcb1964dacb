// Money entering the system over the wire: payment links through the gateway stand-in, and
// the gateway's callbacks over real gRPC crediting the wallet in the real database exactly once
// per payment, whatever the order, repetition or overlap of the deliveries.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/kafka_client.h"
#include "broker/tariff_transfer.h"
#include "callback/service.grpc.pb.h"
#include "models/history.h"
#include "storage/document.h"
#include "storage/find.h"
#include "storage/mongo.h"
#include "support/mongo_fixture.h"
#include "support/payment_delivery.h"
#include "support/service_stack.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace customer {
namespace {

using namespace std::chrono_literals;
using Stack = testing::ServiceStack;
using testing::MessageOf;

// Each round takes fresh users and payment ids, so a round can't lean on the credits of the one
// before. The user numbers allow four rounds at most: the first race counts up from 10, and a
// fifth round would reach 14, which belongs to another test's user.
constexpr int kRounds = 3;

// The suite shares one running service and its database, so tests keep apart by user number and by
// payment id instead of cleaning up. The derived race fixture inherits the set-up and tear-down,
// and since GoogleTest runs suites one after another, the shared pointer holds a stack of its own
// for each suite.
class PaymentsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The highest user number in use is 57, from the third round of the second race on two
    // instances (15 + 2 + 40), so 80 users leave room. The seeded rates fix the conversion at 90
    // RUB units for one USD unit, on which the expected figures of the currency test rest.
    stack_ = new Stack(Stack::Options{
        .users = 80,
        .prepare = {},
        .env = {},
        .money_seed = {{"currency", {{"rates", {{"RUB", 1}, {"USD", 90}}}}}},
        // The races spread their deliveries over both instances; everything else uses the
        // first.
        .instances = 2,
    });
  }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }

  static std::string User(int n) { return fmt::format("user-{:02}", n); }

  // A failed ASSERT leaves this helper and not the calling test, which then runs on without the
  // account and fails at its own checks.
  static void CreateAccount(const std::string& user) {
    auto created = stack_->Call("POST", "/account", stack_->Token(user));
    ASSERT_EQ(created.status, 200) << created.raw;
  }

  // EXPECT is used because ASSERT can't stand in a function that returns a value. If the answer
  // has no wallet, `at` throws and GoogleTest reports the exception as a failure of the test.
  static boost::json::object Wallet(const std::string& user) {
    auto read = stack_->Call("GET", "/account", stack_->Token(user));
    EXPECT_EQ(read.status, 200) << read.raw;
    return read.body.at("wallet").as_object();
  }

  // The parser may hold a number as signed or unsigned; `to_number` accepts either and throws if
  // the value doesn't fit, so a balance is never silently cut.
  static std::int64_t Money(const std::string& user) {
    return Wallet(user).at("money").to_number<std::int64_t>();
  }

  // Records are read from the collection itself, not through the API, so surplus ones show up too.
  // The doubled braces are fmt escapes: for user-14 the filter becomes {"userId": "user-14"}. A
  // failed read marks the test as failed and returns an empty list, so a caller expecting no
  // records still can't pass by accident.
  static std::vector<models::History> Histories(const std::string& user) {
    auto filter = storage::Document::FromJSON(fmt::format(R"({{"userId": "{}"}})", user));
    EXPECT_TRUE(filter.has_value());
    auto found = storage::Find<models::History>(
        core::Context::Background(),
        storage::RequestSettings{stack_->Database().GetCollection(storage::kHistoriesCollection),
                                 std::nullopt, filter.value_or(storage::Document{})});
    EXPECT_TRUE(found.has_value()) << found.error().Text();
    return found.value_or(std::vector<models::History>{});
  }

  // The records of a user once the background writes have settled: at least `at_least`
  // are stored and no instance has a write of its own still running.
  static std::vector<models::History> SettledHistories(const std::string& user,
                                                       std::size_t at_least) {
    EXPECT_TRUE(testing::WaitFor([&] { return Histories(user).size() >= at_least; }, 10s, 20ms))
        << "fewer than " << at_least << " records";
    // Reaching the minimum is not enough, since a wrongly repeated delivery could still be writing
    // its record. After this second wait the records are read afresh, and that later list is the
    // one callers compare with an exact count.
    EXPECT_TRUE(stack_->WaitForBackgroundWrites(10s));
    return Histories(user);
  }

  static payment_callback::Event Event(const std::string& user, const std::string& payment_id,
                                       std::int64_t amount, const std::string& currency = "RUB") {
    return testing::PaymentEvent(user, payment_id, amount, currency);
  }

  // The status is returned and not checked here, which lets the races collect results in their
  // threads and judge them after the join, and lets the refusal tests expect an error code.
  static grpc::Status Deliver(const payment_callback::Event& event, bool success = true,
                              int instance = 0) {
    return testing::DeliverPayment(stack_->GRPCTarget(instance), event, success);
  }

  static Stack* stack_;
};
Stack* PaymentsE2E::stack_ = nullptr;

// The races, with their deliveries on one instance or spread over two that share the
// database: the once-only guard lives in the database write, so two processes must not get
// past it either.
class PaymentsRaceE2E : public PaymentsE2E, public ::testing::WithParamInterface<int> {
 protected:
  // Used as the divisor in `i % Instances()`: with 1 each delivery goes to instance 0, with 2 the
  // even ones go to instance 0 and the odd ones to instance 1.
  static int Instances() { return GetParam(); }
  // Users of the two-instance runs are others than those of the one-instance runs.
  static std::string RaceUser(int n) { return User(n + 40 * (GetParam() - 1)); }
  // And so are the payments: a payment id is the gateway's, unique across every user, and a
  // credit whose id has a top-up record already is a replay, whoever it names. The runs share
  // one database, so ids repeated in the second run would be refused as the first run's.
  static std::string RacePayment(const std::string& id) {
    // The payment "same-0" becomes "same-0-on-1" in the one-instance run and "same-0-on-2" in the
    // other.
    return fmt::format("{}-on-{}", id, GetParam());
  }
};
// Each race runs once per value. A value may not exceed the number of instances the fixture
// starts, and each step up moves the race users by 40, so a third value would need user numbers
// beyond the 80 provided.
INSTANTIATE_TEST_SUITE_P(Spread, PaymentsRaceE2E, ::testing::Values(1, 2), testing::InstancesName);

// ---- payment links ----

struct LinkCase {
  std::string type;
  std::string extra;  // JSON members added to the body
  std::string method;
  // Looks at the part of the gateway request that differs by type; the settings common to all
  // cases are compared in the loop.
  std::function<void(const boost::json::object& request)> check;
};

TEST_F(PaymentsE2E, EveryOfferedMethodReachesItsGatewayMethod) {
  const std::string user = User(0);
  // Does nothing, but has to be there: calling an empty std::function would throw.
  const auto no_extra = [](const boost::json::object&) {};
  const auto phone = [](const boost::json::object& r) { EXPECT_EQ(r.at("Phone"), "+79001234567"); };
  const std::vector<LinkCase> cases = {
      {"bankCard",
       R"("bankCard":{"number":"4111111111111111","expiryYear":"2030","expiryMonth":"12",
          "csc":"123","cardholder":"IVAN PETROV"})",
       "GetPaymentLinkBankCard",
       [](const boost::json::object& r) {
         const auto& card = r.at("BankCard").as_object();
         EXPECT_EQ(card.at("Number"), "4111111111111111");
         EXPECT_EQ(card.at("ExpiryYear"), "2030");
         EXPECT_EQ(card.at("ExpiryMonth"), "12");
         // Neither the security code nor the holder's name leaves the service.
         EXPECT_FALSE(card.contains("CSC")) << boost::json::serialize(card);
         EXPECT_FALSE(card.contains("CardHolderName")) << boost::json::serialize(card);
       }},
      {"tinkoffBank", "", "GetPaymentLinkTinkoff", no_extra},
      {"qiwi", R"("phoneNumber":"+79001234567")", "GetPaymentLinkQIWI", phone},
      {"sberbank", R"("phoneNumber":"+79001234567")", "GetPaymentLinkSberPay", phone},
      {"yoomoney", "", "GetPaymentLinkYooMoney", no_extra},
      {"mobile", R"("phoneNumber":"+79001234567")", "GetPaymentLinkMobile", phone},
      {"cash", R"("phoneNumber":"+79001234567")", "GetPaymentLinkCash", phone},
      {"alfabank", R"("login":"ivan")", "GetPaymentLinkAlfaClick",
       [](const boost::json::object& r) { EXPECT_EQ(r.at("Login"), "ivan"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The comma is added only when there are extra members, to keep the JSON valid. For yoomoney
    // the body is {"type":"yoomoney","currency":"RUB","amount":50000}; for alfabank
    // ,"login":"ivan" follows the amount.
    const std::string body = fmt::format(R"({{"type":"{}","currency":"RUB","amount":50000{}{}}})",
                                         c.type, c.extra.empty() ? "" : ",", c.extra);
    auto answer = stack_->Call("POST", "/wallet", stack_->Token(user), body,
                               {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}});
    ASSERT_EQ(answer.status, 200) << answer.raw;
    const std::string link(answer.body.at("link").as_string());
    EXPECT_TRUE(link.starts_with("https://pay.sandbox.local/pay/" + c.method + "/")) << link;

    const auto received = stack_->Received("payment");
    ASSERT_FALSE(received.empty());
    // The calls run one at a time and this one has been answered, so the newest entry belongs to
    // this case.
    const auto& last = received.back().as_object();
    EXPECT_EQ(last.at("method").as_string(), c.method);
    const auto& request = last.at("request").as_object();
    const auto& main = request.at("MainSettings").as_object();
    EXPECT_EQ(main.at("Currency"), "RUB");
    // Sent as the number 50000 but compared as text, in line with protobuf's JSON form, which
    // writes 64-bit integers as strings.
    EXPECT_EQ(main.at("Amount"), "50000");
    // The gateway is told where to report the payment: the gRPC address of the instance that took
    // the request.
    EXPECT_EQ(main.at("CallbackHostGRPC"),
              boost::json::array({boost::json::value(stack_->GRPCTarget())}));
    EXPECT_EQ(main.at("ReturnURL"), "");
    EXPECT_EQ(main.at("UserID").as_string(), user);
    EXPECT_EQ(main.at("ClientIP"), "203.0.113.7");
    c.check(request);
  }
}

TEST_F(PaymentsE2E, ReturnAddressAndClientAddressReachTheGateway) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::string client_ip;
  };
  // Three sources of the client address: the first entry of a forwarded list, here without a space
  // after the comma; X-Real-Ip, whose IPv6 brackets must be gone; and, with neither header, the
  // loopback address the test connects from.
  const Case cases[] = {
      {{{"X-Forwarded-For", "198.51.100.1,198.51.100.2"}}, "198.51.100.1"},
      {{{"X-Real-Ip", "[2001:db8::7]"}}, "2001:db8::7"},
      {{}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto answer = stack_->Call(
        "POST", "/wallet", stack_->Token(User(1)),
        R"({"type":"yoomoney","currency":"USD","amount":700,"returnUrl":"https://shop/back"})",
        c.headers);
    ASSERT_EQ(answer.status, 200) << answer.raw;
    const auto main = stack_->Received("payment").back().at("request").at("MainSettings");
    EXPECT_EQ(main.at("ClientIP").as_string(), c.client_ip);
    EXPECT_EQ(main.at("ReturnURL"), "https://shop/back");
    EXPECT_EQ(main.at("Currency"), "USD");
  }
}

TEST_F(PaymentsE2E, RefusedLinkRequestsOpenNoPayment) {
  struct Case {
    std::string body;
    int status;
    std::string message;  // empty: the framework's own refusal
  };
  // The cases stop at different checks. A blank expiry month counts as empty, and the card with no
  // month problem to report has no card at all. The last amount, 9223372036854775808, is 2^63, one
  // more than a signed 64-bit integer holds, so it must be refused rather than wrap to a negative
  // sum.
  const Case cases[] = {
      {R"({"type":"bankCard","currency":"RUB","amount":1})", 400, "bank card is empty"},
      {R"({"type":"bankCard","currency":"RUB","amount":1,"bankCard":{"number":"4111",
          "expiryYear":"2030","expiryMonth":" "}})",
       400, "bankcard expiry month is empty"},
      {R"({"type":"qiwi","currency":"RUB","amount":1})", 400, "phone number is empty"},
      {R"({"type":"alfabank","currency":"RUB","amount":1})", 400, "login is empty"},
      // Types the document names but this service never opens: refused by the link validator,
      // or after the user lookup.
      {R"({"type":"b2bSberbank","currency":"RUB","amount":1})", 400, "unknown payment type"},
      {R"({"type":"sbp","currency":"RUB","amount":1})", 400, "invalid payment method type"},
      {R"({"type":"installments","currency":"RUB","amount":1})", 400,
       "invalid payment method type"},
      {R"({"type":"paypal","currency":"RUB","amount":1})", 400, ""},
      {R"({"type":"qiwi","currency":"RUB"})", 400, ""},
      {R"({"type":"qiwi","currency":"RUB","amount":9223372036854775808,"phoneNumber":"1"})", 400,
       ""},
  };
  // Taken before the first refusal and compared after the last one, so the single check at the end
  // also covers the calls without a body, without a token and from an unknown user.
  const auto before = stack_->Received("payment").size();
  for (const auto& c : cases) {
    auto answer = stack_->Call("POST", "/wallet", stack_->Token(User(2)), c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << "\n" << answer.raw;
    if (!c.message.empty()) EXPECT_EQ(MessageOf(answer), c.message) << c.body;
  }
  auto no_body = stack_->Call("POST", "/wallet", stack_->Token(User(2)));
  EXPECT_EQ(no_body.status, 400) << no_body.raw;
  // The frame refuses a caller without a token before anything else.
  EXPECT_EQ(stack_
                ->Call("POST", "/wallet", "", R"({"type":"tinkoffBank","currency":"RUB",
                                                     "amount":1})")
                .status,
            403);
  // A user the auth service does not know gets no link either; the user is looked up before
  // the type is judged, so an unopened type is answered by the lookup too.
  for (const std::string type : {"tinkoffBank", "sbp"}) {
    // The "sbp" type tells the order of checks apart: a known user got 400 for it in the table
    // above, whereas this one must get 404.
    auto stranger =
        stack_->Call("POST", "/wallet", stack_->Token("nobody"),
                     fmt::format(R"({{"type":"{}","currency":"RUB","amount":1}})", type));
    EXPECT_EQ(stranger.status, 404) << type << "\n" << stranger.raw;
  }
  EXPECT_EQ(stack_->Received("payment").size(), before);
}

// ---- callbacks ----

TEST_P(PaymentsRaceE2E, OnePaymentDeliveredManyTimesAtOnceIsCreditedOnce) {
  for (int round = 0; round < kRounds; ++round) {
    // Gives user-10 to user-12 on one instance and user-50 to user-52 on two.
    const std::string user = RaceUser(10 + round);
    CreateAccount(user);
    const std::string payment_id = RacePayment(fmt::format("same-{}", round));
    constexpr int kDeliveries = 20;
    // Holds the threads back until the last has started, so the deliveries truly overlap. The
    // count must equal the number of threads; with fewer arrivals they would all wait forever.
    std::latch start(kDeliveries);
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes a slot of its own: no lock is needed and the
    // vector never reallocates under them.
    std::vector<grpc::Status> statuses(kDeliveries);
    for (int i = 0; i < kDeliveries; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        statuses[i] = Deliver(Event(user, payment_id, 10000), true, i % Instances());
      });
    }
    for (auto& t : threads) t.join();
    // Repeats must be answered OK as well, not with an error, though just one of the twenty
    // changes the balance.
    for (const auto& status : statuses) EXPECT_TRUE(status.ok()) << status.error_message();

    const auto wallet = Wallet(user);
    EXPECT_EQ(wallet.at("money"), 10000) << "round " << round;
    EXPECT_EQ(wallet.at("cash"), 10000);
    EXPECT_EQ(wallet.at("purchasesAmount"), 10000);
    EXPECT_EQ(wallet.at("lastPaymentId").as_string(), payment_id);
    EXPECT_FALSE(wallet.contains("creditedPayments"));
    // One top-up record of the wallet and one record of the event, whatever the deliveries.
    EXPECT_EQ(SettledHistories(user, 2).size(), 2u) << "round " << round;
  }
}

TEST_F(PaymentsE2E, AnEarlierPaymentDeliveredAgainLaterIsNotCreditedAgain) {
  const std::string user = User(14);
  CreateAccount(user);
  // The order matters. A guard that compared a delivery with the last payment id alone would stop
  // an immediate repeat, but here P1 returns after P2 and P2 after P1, so it would credit 1000 +
  // 200 + 1000 + 200 = 2400 instead of 1200.
  for (const auto& [id, amount] : std::vector<std::pair<std::string, std::int64_t>>{
           {"P1", 1000}, {"P2", 200}, {"P1", 1000}, {"P2", 200}}) {
    const auto status = Deliver(Event(user, id, amount));
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  const auto wallet = Wallet(user);
  EXPECT_EQ(wallet.at("money"), 1200);
  EXPECT_EQ(wallet.at("lastPaymentId"), "P2");
  // Two records for each payment, the top-up and the event; the two repeats add none.
  EXPECT_EQ(SettledHistories(user, 4).size(), 4u);
}

TEST_P(PaymentsRaceE2E, DistinctPaymentsAtOnceAreAllCredited) {
  for (int round = 0; round < kRounds; ++round) {
    const std::string user = RaceUser(15 + round);
    CreateAccount(user);
    constexpr int kPayments = 16;
    std::latch start(kPayments);
    std::vector<std::thread> threads;
    std::vector<grpc::Status> statuses(kPayments);
    std::int64_t sum = 0;
    for (int i = 0; i < kPayments; ++i) {
      // Added up in the main thread, outside the race. The amounts run from 100 to 115, so the sum
      // is 1720, and a credit lost to an overlapping write leaves the balance short by that
      // payment's amount.
      sum += 100 + i;
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        statuses[i] =
            Deliver(Event(user, RacePayment(fmt::format("distinct-{}-{}", round, i)), 100 + i),
                    true, i % Instances());
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& status : statuses) EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(Money(user), sum) << "round " << round;
    // Sixteen payments leave a top-up and an event record each, 32 in all.
    EXPECT_EQ(SettledHistories(user, 2 * kPayments).size(), 2u * kPayments);
  }
}

TEST_F(PaymentsE2E, ForeignCurrencyIsConvertedAndRecordedAsPaid) {
  const std::string user = User(20);
  CreateAccount(user);
  payment_callback::Event event = Event(user, "usd-1", 500, "USD");
  event.set_key("payment.done");
  event.set_message("Оплата прошла");
  const auto status = Deliver(event);
  ASSERT_TRUE(status.ok()) << status.error_message();
  const auto wallet = Wallet(user);
  EXPECT_EQ(wallet.at("money"), 45000);  // 500 cents at 90 kopecks each
  EXPECT_EQ(wallet.at("cash"), 45000);
  EXPECT_EQ(wallet.at("currency"), "RUB");

  const auto records = SettledHistories(user, 2);
  ASSERT_EQ(records.size(), 2u);
  // The two records may come in either order, so the event's is found by its key; the flag makes
  // the test fail if none matches and the checks inside the loop were skipped.
  bool event_record = false;
  for (const auto& record : records) {
    if (record.Key != "payment.done") continue;
    event_record = true;
    EXPECT_EQ(record.Comment, "Оплата прошла");
    // The record keeps the sum and currency as paid, while the wallet shows the converted 45000.
    EXPECT_EQ(boost::json::value_from(record.RawDetails), "500USD");
  }
  EXPECT_TRUE(event_record);
}

TEST_F(PaymentsE2E, RefusedDeliveriesCreditNothing) {
  const std::string user = User(21);
  CreateAccount(user);
  // Fills the wallet to the largest signed 64-bit value, so that the credit of 1 in the table
  // below would overflow.
  ASSERT_TRUE(Deliver(Event(user, "big-1", std::numeric_limits<std::int64_t>::max())).ok());

  struct Case {
    std::string name;
    payment_callback::Event event;
    grpc::StatusCode code;
  };
  payment_callback::Event no_payment;
  no_payment.set_key("payment.success");
  // Beyond the server's message limit: refused before any handler sees it.
  payment_callback::Event oversized = Event(user, "huge-1", 100);
  // 5 << 20 is 5242880 bytes, 5 MiB, which is above gRPC's default receive limit of 4 MiB.
  oversized.set_message(std::string(5 << 20, 'x'));
  const Case cases[] = {
      {"credit past the signed range", Event(user, "big-2", 1), grpc::StatusCode::INTERNAL},
      {"no account", Event("user-39", "p-none", 100), grpc::StatusCode::NOT_FOUND},
      {"no payment part", no_payment, grpc::StatusCode::INVALID_ARGUMENT},
      {"oversized message", oversized, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"unknown currency", Event(user, "xxx-1", 100, "XXX"), grpc::StatusCode::INVALID_ARGUMENT},
      // A success never takes money away, nor credits in no currency.
      {"zero amount", Event(user, "zero-1", 0), grpc::StatusCode::INVALID_ARGUMENT},
      {"negative amount", Event(user, "neg-1", -100), grpc::StatusCode::INVALID_ARGUMENT},
      {"most negative amount", Event(user, "neg-2", std::numeric_limits<std::int64_t>::min()),
       grpc::StatusCode::INVALID_ARGUMENT},
      {"no currency", Event(user, "cur-1", 100, ""), grpc::StatusCode::INVALID_ARGUMENT},
      {"blank currency", Event(user, "cur-2", 100, "  "), grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    const auto status = Deliver(c.event);
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
  }
  // An empty payment id cannot be told from its repetitions: acknowledged, never credited.
  EXPECT_TRUE(Deliver(Event(user, "", 100)).ok());

  const auto wallet = Wallet(user);
  EXPECT_EQ(wallet.at("money"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(wallet.at("lastPaymentId"), "big-1");
  // Both records come from "big-1"; neither the refused deliveries nor the one with an empty id
  // may add any.
  EXPECT_EQ(SettledHistories(user, 2).size(), 2u);
  // Read after the wait in the line above, so a background write can't still be on its way.
  EXPECT_TRUE(Histories("user-39").empty());
}

TEST_F(PaymentsE2E, AFailureIsRecordedEvenWithoutAnAccount) {
  const std::string user = User(22);  // no account
  payment_callback::Event event = Event(user, "f-1", 300, "USD");
  event.set_key("payment.failure");
  event.set_message("declined");
  const auto status = Deliver(event, /*success=*/false);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Read without waiting: the record has to be stored by the time the delivery is answered.
  const auto records = Histories(user);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Key, "payment.failure");
  EXPECT_EQ(records[0].Comment, "declined");
  EXPECT_EQ(boost::json::value_from(records[0].RawDetails), "300USD");
}

// The road a customer takes: a link, the gateway's report of the payment, the credited wallet.
TEST_F(PaymentsE2E, LinkThenGatewayCallbackCreditsTheWalletOnce) {
  const std::string user = User(23);
  CreateAccount(user);
  auto link = stack_->Call("POST", "/wallet", stack_->Token(user),
                           R"({"type":"qiwi","currency":"RUB","amount":25000,
                               "phoneNumber":"+79001234567"})");
  ASSERT_EQ(link.status, 200) << link.raw;

  // The second report repeats the same payment, so the wallet must end at 25000 and not 50000.
  // Each report makes one delivery, as the link request named one callback address.
  for (int i = 0; i < 2; ++i) {
    const auto report = stack_->ReportPayment("success");
    const auto& deliveries = report.at("deliveries").as_array();
    ASSERT_EQ(deliveries.size(), 1u) << boost::json::serialize(report);
    EXPECT_EQ(deliveries[0].at("status"), "OK") << boost::json::serialize(report);
  }
  const auto wallet = Wallet(user);
  EXPECT_EQ(wallet.at("money"), 25000);
  const std::string link_text(link.body.at("link").as_string());
  // The link ends with the payment's id, which ties the credited payment to this very link.
  EXPECT_TRUE(link_text.ends_with("/" + std::string(wallet.at("lastPaymentId").as_string())))
      << link_text;
}

// The whole money road on a service of its own: a link, the gateway's report, the credited
// wallet, a tariff bought from it and the tariff's privileges on the broker.
TEST(PaymentsRoadE2E, TopUpThenBuyATariffAndSeeItOnTheBroker) {
  // A topic name of its own keeps messages of other runs out of the count at the end. The topic is
  // set through the service's environment, which is why this test starts its own stack instead of
  // using the fixture's.
  const std::string topic = testing::UniqueName("road_tariffs");
  const boost::json::value tariff = boost::json::parse(R"({
      "_id": "6560f1a2b3c4d5e6f7a8d001", "name": "Starter", "isCustom": false,
      "privileges": [{"_id": "6560f1a2b3c4d5e6f7a8e001", "name": "Templates",
                      "privilegeId": "templates-count", "serviceKey": "templategen",
                      "description": "Documents from templates", "amount": 100, "type": "count",
                      "value": "100", "price": 50}],
      "isDeleted": false, "createdAt": "2024-01-10T00:00:00Z",
      "updatedAt": "2024-01-10T00:00:00Z"})");
  Stack stack(Stack::Options{
      .users = 2,
      .prepare = {},
      .env = {{"KAFKA_TOPIC_TARIFF", topic}},
      .money_seed = {{"catalogue", {{"tariffs", boost::json::array{tariff}}}}},
  });
  const std::string user = "user-01";
  const auto token = stack.Token(user);
  ASSERT_EQ(stack.Call("POST", "/account", token).status, 200);

  auto link = stack.Call("POST", "/wallet", token,
                         R"({"type":"tinkoffBank","currency":"RUB","amount":100000})");
  ASSERT_EQ(link.status, 200) << link.raw;
  const auto report = stack.ReportPayment("success");
  ASSERT_EQ(report.at("deliveries").at(0).at("status"), "OK") << boost::json::serialize(report);
  auto account = stack.Call("GET", "/account", token);
  ASSERT_EQ(account.body.at("wallet").at("money"), 100000) << account.raw;

  ASSERT_EQ(stack.Call("PATCH", "/cart?id=6560f1a2b3c4d5e6f7a8d001", token).status, 200);
  auto paid = stack.Call("POST", "/cart/pay", token);
  ASSERT_EQ(paid.status, 200) << paid.raw;
  const auto& wallet = paid.body.at("wallet").as_object();
  // The price is taken from the answer and not fixed here: the test asks that something was spent
  // and that the balance fell by exactly that much.
  const auto spent = wallet.at("spent").to_number<std::int64_t>();
  EXPECT_GT(spent, 0);
  EXPECT_EQ(wallet.at("money").to_number<std::int64_t>(), 100000 - spent);
  EXPECT_EQ(paid.body.at("cart"), boost::json::array{});

  // The client is created after the payment was answered, so the test counts on it also reading
  // messages published before it joined.
  auto client = broker::KafkaClient::New({.brokers = {testing::TestKafkaBrokers()},
                                          .default_topic = topic,
                                          .consume_topics = {topic}});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  std::vector<models::Privilege> privileges;
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), 20s);
  // A fetch may bring nothing yet, so it is repeated until privileges arrive or the 20 seconds run
  // out; in the latter case the size check below fails instead of the test hanging.
  while (privileges.empty() && !ctx.Done()) {
    auto values = (*client)->Fetch(ctx, 100);
    ASSERT_TRUE(values.has_value()) << values.error().Text();
    for (const auto& value : *values) {
      broker::TariffMessage message;
      ASSERT_TRUE(message.ParseFromString(value));
      auto more = broker::PrivilegeArrayProtoToModel(message.privileges());
      privileges.insert(privileges.end(), more.begin(), more.end());
    }
  }
  ASSERT_EQ(privileges.size(), 1u);
  EXPECT_EQ(privileges[0].PrivilegeID, "templates-count");
  EXPECT_EQ(privileges[0].Amount, 100u);
}

}  // namespace
}  // namespace customer
