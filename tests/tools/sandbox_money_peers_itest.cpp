/*
 * Drives the sandbox peers with the service's own peer clients, so that a reply those clients
 * could not read fails here. The fixture starts one set of peers from the shipped seed for the
 * whole suite; two further groups start the program with seeds of their own, to test automatic
 * payment reports and refusal of bad seeds. Tests call a peer through its client, then read from
 * the control endpoint what the peer received. Payment reports travel the other way, to a small
 * gRPC server inside the test.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <ostream>

#include "callback/service.grpc.pb.h"
#include "http/http_test_client.h"
#include "peers/currency_client.h"
#include "peers/discount_client.h"
#include "peers/fastify_error.h"
#include "peers/payment_client.h"
#include "peers/request.h"
#include "peers/veltrin_client.h"
#include "support/child_process.h"
#include "support/locked_log.h"
#include "support/peer_seeds.h"
#include "support/sandbox_peers.h"
#include "support/test_env.h"

namespace customer::testing {
namespace {

using namespace std::chrono_literals;

// The fixture's expected names and amounts depend on this file, so a change to its data can mean a
// change to the tests.
const std::filesystem::path kShippedSeed =
    std::filesystem::path(CUSTOMER_SOURCE_DIR) / "tools" / "sandbox-peers" / "seed.json";
constexpr const char* kStarter = "6560f1a2b3c4d5e6f7a8d001";

// What the stand-in received, as it shows it to a person.
boost::json::array Received(const SandboxPeers& peers, const std::string& peer) {
  // The control endpoint lists received requests per peer, oldest first. A failed read throws,
  // since the function has a value to return and gtest's ASSERT macros work only in void
  // functions.
  const auto url = peers.BaseURL("control") + "/received/" + peer;
  auto raw =
      peers::MakeRequest(core::Context::Background(), peers::RequestSettings{url, {}, {}, {}});
  if (!raw || raw->StatusCode != 200) throw std::runtime_error("cannot read " + url);
  return boost::json::parse(raw->Body).as_array();
}

// The peers live as long as the suite, so their lists of received requests keep growing from test
// to test. Tests therefore count from the end of a list and ask for a minimum size, never an exact
// one.
class SandboxMoneyPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // "control" has to be in the list, because Received and the payment reports go through it.
    peers_ = std::make_unique<SandboxPeers>(
        kShippedSeed,
        std::vector<std::string>{"catalogue", "currency", "discount", "payment", "control"});
  }
  static void TearDownTestSuite() { peers_.reset(); }

  LockedLog log_;
  static inline std::unique_ptr<SandboxPeers> peers_;
};

TEST_F(SandboxMoneyPeersTest, CatalogueAnswersSeededTariffsToABearer) {
  const peers::HTTPVeltrinClient catalogue(log_.Logger(), {peers_->BaseURL("catalogue")});
  const auto ctx = core::Context::Background();
  const auto tariff = catalogue.GetTariff(ctx, "local-token", kStarter);
  ASSERT_TRUE(tariff.has_value()) << tariff.error().Text();
  EXPECT_EQ(tariff->Name, "Starter");
  ASSERT_EQ(tariff->Privileges.size(), 2u);
  EXPECT_EQ(tariff->Privileges[1].Type, "day");

  // An unknown tariff must arrive as ErrNotFound, distinct from the internal error that the call
  // without a token ends in below.
  const auto missing = catalogue.GetTariff(ctx, "local-token", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsType(core::ErrNotFound));
  EXPECT_EQ(missing.error().Text(),
            "failed request with <nope> on <GetTariff> of <VeltrinClient>: tariff not found");

  // Without a token the catalogue answers 401, which the client has no kind for.
  const auto anonymous = catalogue.GetTariff(ctx, "", kStarter);
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_TRUE(anonymous.error().IsType(core::ErrInternalError));

  // This test made three calls: the good one, the unknown id and the one without a token. The
  // first of them is thus third from the end, whatever was logged before.
  const auto received = Received(*peers_, "catalogue");
  ASSERT_GE(received.size(), 3u);
  const auto& first = received[received.size() - 3].as_object();
  EXPECT_EQ(first.at("target").as_string(), std::string("/tariff/") + kStarter);
  EXPECT_EQ(first.at("authorization").as_string(), "Bearer local-token");
}

// The expected amounts imply 90 RUB for a USD and 98 for a EUR: 1000 * 90 = 90000, and 90000 / 90
// gives the 1000 back. A negative amount keeps its sign, -100 * 98 = -9800, and converting a
// currency to itself changes nothing.
TEST_F(SandboxMoneyPeersTest, ConverterUsesItsIntegerRates) {
  const peers::HTTPCurrencyClient converter(log_.Logger(), {peers_->BaseURL("currency")});
  const auto ctx = core::Context::Background();
  struct Case {
    peers::TranslateCurrency request;
    std::int64_t expected;
  };
  for (const auto& [request, expected] :
       {Case{{1000, "USD", "RUB"}, 90000}, Case{{90000, "RUB", "USD"}, 1000},
        Case{{-100, "EUR", "RUB"}, -9800}, Case{{5, "RUB", "RUB"}, 5}}) {
    const auto converted = converter.Translate(ctx, request);
    ASSERT_TRUE(converted.has_value()) << converted.error().Text();
    EXPECT_EQ(*converted, expected) << request.From << "->" << request.To;
  }
  const auto unknown = converter.Translate(ctx, {1, "XXX", "RUB"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().IsType(core::ErrInvalidArgs));
  EXPECT_EQ(
      unknown.error().Text(),
      "failed translate currency on <Translate> of <CurrencyClient>: unknown currency \"XXX\"");
  // Refused requests are recorded too, so the last entry is the XXX call. Its target also pins the
  // names and order of the query parameters the client sends.
  const auto received = Received(*peers_, "currency");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().at("target").as_string(),
            "/change?currencyFrom=XXX&currencyTo=RUB&value=1");
}

// The two products add up to 30000 + 20000 = 50000. For "org" the result is 45000, which is 10
// percent less, with one discount listed; for "no" the full sum comes back.
TEST_F(SandboxMoneyPeersTest, DiscountTakesThePercentOfTheCustomersStatus) {
  const peers::GRPCDiscountClient discounts(log_.Logger(), {peers_->BaseURL("discount")});
  discount::ApplyDiscountRequest request;
  request.mutable_userinformation()->set_id("u1");
  request.mutable_userinformation()->set_type("org");
  request.add_products()->set_price(30000);
  request.add_products()->set_price(20000);
  // The deadline is fixed here and shared by both Apply calls, so together they have ten seconds.
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), 10s);
  const auto org = discounts.Apply(ctx, request);
  ASSERT_TRUE(org.has_value()) << org.error().Text();
  EXPECT_EQ(org->price(), 45000u);
  EXPECT_EQ(org->applieddiscounts_size(), 1);

  // Only the type changes in the reused request, so the difference in price can come from nothing
  // else.
  request.mutable_userinformation()->set_type("no");
  const auto plain = discounts.Apply(ctx, request);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(plain->price(), 50000u);

  const auto received = Received(*peers_, "discount");
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received.back().at("request").at("UserInformation").at("Type").as_string(), "no");
}

// The payment callback service of the customer service, as the gateway stand-in reaches it.
class CallbackReceiver final : public payment_callback::PaymentCallbackService::Service {
 public:
  // Both handlers pass their name to Record and answer OK, so the test can tell afterwards which
  // method was called and in what order.
  grpc::Status OnSuccess(grpc::ServerContext*, const payment_callback::Event* event,
                         google::protobuf::Empty*) override {
    return Record("OnSuccess", *event);
  }
  grpc::Status OnFailure(grpc::ServerContext*, const payment_callback::Event* event,
                         google::protobuf::Empty*) override {
    return Record("OnFailure", *event);
  }
  // Returns a copy of all events so far, taken under the lock. After ten seconds it returns even
  // when fewer than count have come, so callers must check the size before indexing.
  std::vector<std::pair<std::string, payment_callback::Event>> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate covers events that came before the wait began, as well as spurious wake-ups.
    cv_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  // Runs on gRPC's threads while the test waits on its own. The event is copied because the
  // request object does not outlive the call, and the inner block frees the mutex before the
  // notification so that the woken thread need not wait for it.
  grpc::Status Record(std::string method, const payment_callback::Event& event) {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::move(method), event);
    }
    cv_.notify_all();
    return grpc::Status::OK;
  }
  // Guards events_, which the handlers write and WaitFor reads.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, payment_callback::Event>> events_;
};

// Follows one payment all the way: the client asks for a link and names this test's server as the
// callback host, the control endpoint triggers two reports, and the receiver must get both with
// the data of the link request.
TEST_F(SandboxMoneyPeersTest, GatewayAnswersLinksAndReportsPaymentsOnRequest) {
  // Declared before the server so that it is destroyed after it; the server holds only a pointer
  // to the service.
  CallbackReceiver receiver;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port. The number is written to the variable when
  // BuildAndStart binds it, so it must not be read earlier.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&receiver);
  const auto server = builder.BuildAndStart();

  const peers::GRPCPaymentClient gateway(log_.Logger(), {peers_->BaseURL("payment")});
  treasurer::GetPhonePaymentLinkRequest request;
  auto* settings = request.mutable_mainsettings();
  settings->set_currency("USD");
  settings->set_amount(500);
  settings->set_userid("u1");
  // The callback host has a scheme here and is a bare host and port in SandboxGatewayTest, so both
  // forms are covered.
  settings->add_callbackhostgrpc("http://127.0.0.1:" + std::to_string(port));
  request.set_phone("+79001234567");
  const auto link = gateway.GetPaymentLinkQIWI(
      core::Context::WithTimeout(core::Context::Background(), 10s), request);
  ASSERT_TRUE(link.has_value()) << link.error().Text();
  EXPECT_TRUE(link->starts_with("https://pay.sandbox.local/pay/GetPaymentLinkQIWI/")) << *link;

  const auto control = peers_->BaseURL("control");
  const auto port_of_control =
      static_cast<std::uint16_t>(std::stoi(control.substr(control.rfind(':') + 1)));
  // The answer to each report is read before the next is requested; the checks on the order of
  // events below count on this.
  for (const std::string outcome : {"success", "failure"}) {
    http::testing::TestConnection connection(port_of_control);
    connection.Send("POST", "/payment/report?outcome=" + outcome);
    const auto answer = connection.Read();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find("\"status\":\"OK\""), std::string::npos) << answer.body;
  }
  const auto events = receiver.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "OnSuccess");
  EXPECT_EQ(events[1].first, "OnFailure");
  const auto& payment = events[0].second.payment();
  EXPECT_EQ(payment.userid(), "u1");
  EXPECT_EQ(payment.amount(), 500);
  EXPECT_EQ(payment.currency(), "USD");
  // The link ends with the payment id, which ties both reports to the link issued above.
  EXPECT_TRUE(link->ends_with("/" + payment.paymentid())) << *link;
  EXPECT_EQ(events[1].second.payment().paymentid(), payment.paymentid());

  const auto received = Received(*peers_, "payment");
  ASSERT_GE(received.size(), 3u);
  // The link request is followed in the list by the two report requests, which puts it third from
  // the end.
  EXPECT_EQ(received[received.size() - 3].at("method").as_string(), "GetPaymentLinkQIWI");
  EXPECT_EQ(received[received.size() - 3].at("request").at("Phone").as_string(), "+79001234567");
  // The deadline gives running calls one second before they are cancelled, and the shutdown comes
  // before the receiver goes away.
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

// Starts its own peer, because the shipped seed is not used here: this seed sets an outcome and a
// delay of 50 ms, and the report must then come without any request to the control endpoint.
TEST(SandboxGatewayTest, ReportsAPaymentByItselfAfterTheSeededDelay) {
  CallbackReceiver receiver;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&receiver);
  const auto server = builder.BuildAndStart();

  // Only the payment peer is started, as nothing here reads the control endpoint.
  SandboxPeers peers(WriteSeedFile(R"({"payment": {"linkBase": "https://pay.test/",
                                               "callback": {"outcome": "failure", "delayMs": 50}}})"),
                     {"payment"});
  LockedLog log;
  const peers::GRPCPaymentClient gateway(log.Logger(), {peers.BaseURL("payment")});
  treasurer::GetPaymentLinkBody request;
  request.mutable_mainsettings()->set_userid("u7");
  request.mutable_mainsettings()->set_amount(100);
  request.mutable_mainsettings()->add_callbackhostgrpc("127.0.0.1:" + std::to_string(port));
  const auto link = gateway.GetPaymentLinkTinkoff(core::Context::Background(), request);
  ASSERT_TRUE(link.has_value()) << link.error().Text();
  EXPECT_TRUE(link->starts_with("https://pay.test/GetPaymentLinkTinkoff/")) << *link;
  // The wait allows ten seconds for a 50 ms delay, so a slow machine does not fail the test.
  const auto events = receiver.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "OnFailure");
  EXPECT_EQ(events[0].second.payment().userid(), "u7");
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

struct BadSeed {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::string seed;
  std::string message;  // part of standard error
};

// Test names and failure messages show the case by its name.
void PrintTo(const BadSeed& c, std::ostream* os) { *os << c.name; }

class SandboxMoneySeedRefusalTest : public ::testing::TestWithParam<BadSeed> {};

// The program must end by itself: a seed that was accepted would leave it serving, and the missing
// exit status would fail the first assertion. Status 1 alone is not enough; standard error must
// also name the fault.
TEST_P(SandboxMoneySeedRefusalTest, StopsStartUpWithAReason) {
  const auto& c = GetParam();
  ChildProcess process(SandboxPeers::Binary().string(),
                       {"--seed", WriteSeedFile(c.seed).string(), "--catalogue-port", "0"}, {},
                       std::filesystem::temp_directory_path() / UniqueName("sandbox_bad"));
  const auto status = process.WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(process.Stderr().find(c.message), std::string::npos) << process.Stderr();
}

// Each row carries a single fault, so its message can be traced to it. Messages give the place in
// the seed with indexes from zero: the second of two equal tariffs is reported as tariffs[1]. The
// lambda turns the row's name into the test's suffix, such as ".../ZeroRate".
INSTANTIATE_TEST_SUITE_P(
    Seeds, SandboxMoneySeedRefusalTest,
    ::testing::Values(BadSeed{"TariffTheServiceCannotRead",
                              R"({"catalogue": {"tariffs": [{"_id": "t", "price": -1}]}})",
                              "catalogue.tariffs[0] cannot be read"},
                      BadSeed{"RepeatedTariff",
                              R"({"catalogue": {"tariffs": [{"_id": "t"}, {"_id": "t"}]}})",
                              "catalogue.tariffs[1] repeats"},
                      BadSeed{"ZeroRate", R"({"currency": {"rates": {"RUB": 0}}})",
                              "currency.rates.RUB must be a positive integer"},
                      BadSeed{"FractionalRate", R"({"currency": {"rates": {"USD": 90.5}}})",
                              "currency.rates.USD must be a positive integer"},
                      BadSeed{"PercentAboveHundred",
                              R"({"discount": {"rules": [{"userType": "org", "percent": 101}]}})",
                              "discount.rules[0] needs"},
                      BadSeed{"UnknownOutcome",
                              R"({"payment": {"callback": {"outcome": "maybe"}}})",
                              "\"payment.callback.outcome\" must be"},
                      BadSeed{"UnknownKey", R"({"currency": {"rate": {}}})",
                              "section \"currency\" has an unknown key \"rate\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace customer::testing
