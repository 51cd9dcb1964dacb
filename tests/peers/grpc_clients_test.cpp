/*
 * Runs the discount and payment gRPC clients against real servers on loopback ports and checks
 * what reaches the peer and what the caller gets back. A test usually builds a scripted service,
 * starts a LocalServer on it, points a client at its target, and then compares the answer, the
 * captured log lines and the service's record of calls. The services are called on gRPC's threads,
 * so their records are kept under a mutex and read as copies. Declaration order matters
 * throughout: a service comes before its server, and a guard that opens a blocking gate comes
 * after it, so that teardown releases handlers before the server waits for them. Later tests check
 * that calls share one connection and that a client recovers when its peer restarts.
 */
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "discount/service.grpc.pb.h"
#include "peers/discount_client.h"
#include "peers/payment_client.h"
#include "support/child_process.h"
#include "support/locked_log.h"
#include "support/wait.h"
#include "treasurer/service.grpc.pb.h"

namespace customer::peers {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;

using LogLines = customer::testing::LockedLog;

// A gRPC server on a loopback port (a free one unless given) serving one service, stopped
// on destruction.
class LocalServer {
 public:
  // With port 0 the system picks one and the builder writes the bound number to port_, from which
  // Target() is made. The service is registered by pointer and stays the caller's, so it must
  // outlive this object.
  explicit LocalServer(grpc::Service* service, int port = 0) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(service);
    server_ = builder.BuildAndStart();
  }
  // Calls still running get two seconds to finish before they are cancelled. Cancelling does not
  // interrupt a handler blocked on something else, so such a handler has to be released by the
  // test first.
  ~LocalServer() { server_->Shutdown(std::chrono::system_clock::now() + 2s); }
  [[nodiscard]] std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int Port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// The discount service as a test scripts it.
class ScriptedDiscount final : public discount::DiscountService::Service {
 public:
  using Handler = std::function<grpc::Status(const discount::ApplyDiscountRequest&,
                                             discount::ApplyDiscountResponse&)>;
  explicit ScriptedDiscount(Handler handler) : handler_(std::move(handler)) {}
  // The call is recorded before the handler runs and the lock is dropped in between. A handler may
  // block for the length of a test, and holding the mutex would stall other calls and the getters
  // with it.
  grpc::Status ApplyDiscounts(grpc::ServerContext* context,
                              const discount::ApplyDiscountRequest* request,
                              discount::ApplyDiscountResponse* response) override {
    {
      std::lock_guard lock(mutex_);
      received_.push_back(*request);
      peers_.insert(context->peer());
      // Metadata values are not null-terminated, so the string is built from pointer and length. A
      // call without the entry still adds an empty string, which keeps the list's positions in
      // step with received_.
      const auto trace = context->client_metadata().find("traceparent");
      traceparents_.emplace_back(trace == context->client_metadata().end()
                                     ? std::string()
                                     : std::string(trace->second.data(), trace->second.size()));
    }
    return handler_(*request, *response);
  }
  // Returns a copy made under the lock, so the caller can walk it while further calls arrive.
  std::vector<discount::ApplyDiscountRequest> Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // The traceparent metadata of each call, empty where there was none.
  std::vector<std::string> Traceparents() const {
    std::lock_guard lock(mutex_);
    return traceparents_;
  }
  // The client addresses the calls came from: one per connection.
  std::set<std::string> Peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
  }

 private:
  Handler handler_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<discount::ApplyDiscountRequest> received_;
  std::set<std::string> peers_;
  std::vector<std::string> traceparents_;
};

// Fills user, product and date so that a field lost on the way would show in a comparison. Tests
// change single fields of their own copy, such as the user id.
discount::ApplyDiscountRequest SampleRequest() {
  discount::ApplyDiscountRequest request;
  request.mutable_userinformation()->set_id("u1");
  request.mutable_userinformation()->set_type("org");
  request.mutable_userinformation()->set_purchasesamount(1000);
  request.mutable_userinformation()->set_cartpurchasesamount(5000);
  auto* product = request.add_products();
  product->set_id("templates-count");
  product->set_price(5000);
  product->set_term(100);
  product->set_group("templategen");
  request.mutable_date()->set_seconds(1700000000);
  return request;
}

// Builds a new client at each use. Tests about shared connections need to keep one client instead
// of calling this per request.
GRPCDiscountClient Discount(LogLines& log, const std::string& target) {
  return GRPCDiscountClient(log.Logger(), DiscountClientSettings{target});
}

// A price as the peer sends it, in an unsigned field, and whether the client passes it on.
struct PriceCase {
  const char* name;
  std::uint64_t price;
  bool accepted;
};

// Test names and failure messages show the case by its name.
void PrintTo(const PriceCase& c, std::ostream* os) { *os << c.name; }

class DiscountPriceTest : public ::testing::TestWithParam<PriceCase> {};

TEST_P(DiscountPriceTest, APriceBeyondTheSignedRangeIsRefused) {
  const auto& c = GetParam();
  // Runs on a server thread while the test waits in Apply, so the reference to the case stays
  // valid for the call.
  ScriptedDiscount service([&](const auto&, discount::ApplyDiscountResponse& response) {
    response.set_price(c.price);
    return grpc::Status::OK;
  });
  LocalServer server(&service);
  LogLines log;
  const auto answer =
      Discount(log, server.Target()).Apply(core::Context::Background(), SampleRequest());
  if (c.accepted) {
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->price(), c.price);
    EXPECT_TRUE(log.Messages().empty());
    return;
  }
  // The RPC itself succeeded with status OK here; it is the client that turns the answer into an
  // error.
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().IsType(core::ErrInternalError));
  EXPECT_TRUE(answer.error().Text().starts_with("failed to apply discounts: "))
      << answer.error().Text();
  // The refused number has to appear in the message, in its unsigned form.
  EXPECT_NE(answer.error().Text().find(std::to_string(c.price)), std::string::npos);
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"failed to apply discounts on <Apply> of <DiscountClient>"});
}

// The boundary lies between 9223372036854775807, which is 2^63 - 1 and still fits a signed 64-bit
// integer, and 9223372036854775808, which does not.
INSTANTIATE_TEST_SUITE_P(
    Prices, DiscountPriceTest,
    ::testing::Values(PriceCase{"Zero", 0, true}, PriceCase{"One", 1, true},
                      PriceCase{"LargestSigned", (std::uint64_t{1} << 63) - 1, true},
                      PriceCase{"TwoToThe63", std::uint64_t{1} << 63, false},
                      PriceCase{"LargestUnsigned", std::numeric_limits<std::uint64_t>::max(),
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiscountClientTest, SendsTheRequestUnchangedWithTheCallersDeadline) {
  std::optional<std::chrono::system_clock::time_point> seen_deadline;
  // A class inside a function can't use the function's local variables, so the place to store the
  // deadline is handed in as a pointer below.
  class Recording final : public discount::DiscountService::Service {
   public:
    std::optional<std::chrono::system_clock::time_point>* deadline;
    discount::ApplyDiscountRequest received;
    grpc::Status ApplyDiscounts(grpc::ServerContext* context,
                                const discount::ApplyDiscountRequest* request,
                                discount::ApplyDiscountResponse* response) override {
      *deadline = context->deadline();
      // Kept without a lock: the calls come one at a time, and the test reads these fields after
      // the call that wrote them has returned.
      received = *request;
      response->set_price(4500);
      response->add_applieddiscounts()->set_id("d1");
      return grpc::Status::OK;
    }
  } service;
  service.deadline = &seen_deadline;
  LocalServer server(&service);
  LogLines log;
  // The empty message is sent too, to show that the client fills in nothing of its own and doesn't
  // reject a request for missing fields.
  for (const auto& request : {SampleRequest(), discount::ApplyDiscountRequest()}) {
    const auto ctx = core::Context::WithTimeout(core::Context::Background(), 30s);
    const auto answer = Discount(log, server.Target()).Apply(ctx, request);
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->price(), 4500u);
    EXPECT_EQ(answer->applieddiscounts_size(), 1);
    EXPECT_TRUE(MessageDifferencer::Equals(service.received, request));
    ASSERT_TRUE(seen_deadline.has_value());
    // The deadline arrives as a point in wall-clock time. Starting from 30s, the lower bound
    // leaves ten seconds for a slow run, and the upper one allows a second of rounding in the
    // transfer.
    const auto left = *seen_deadline - std::chrono::system_clock::now();
    EXPECT_GT(left, 20s);
    EXPECT_LE(left, 31s);
  }
}

// A call made for a traced request carries its trace id with a parent id of the call's own;
// one made for no trace carries none.
TEST(DiscountClientTest, CallsCarryTheTraceOfTheirContext) {
  ScriptedDiscount service([](const auto&, auto& response) {
    response.set_price(1);
    return grpc::Status::OK;
  });
  LocalServer server(&service);
  LogLines log;
  const auto client = Discount(log, server.Target());
  const auto trace = core::NewTrace();
  const auto traced = core::Context::WithTrace(core::Context::Background(), trace);
  // Two calls with the same trace let the checks below separate what stays constant, the trace id,
  // from what is new per call, the parent id.
  ASSERT_TRUE(client.Apply(traced, SampleRequest()).has_value());
  ASSERT_TRUE(client.Apply(traced, SampleRequest()).has_value());
  ASSERT_TRUE(client.Apply(core::Context::Background(), SampleRequest()).has_value());

  const auto seen = service.Traceparents();
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    // Parsing the header checks its form as well as giving access to its parts.
    const auto parsed = core::ParseTraceparent(seen[i]);
    ASSERT_TRUE(parsed.has_value()) << seen[i];
    // The ids are compared through an explicit length, 32 characters for the trace id and 16 for
    // the parent id, rather than relying on a terminator.
    EXPECT_EQ(std::string_view(parsed->trace_id.data(), 32), trace.TraceID());
    // The parent id names the outgoing call, so it must differ from the span the context already
    // had. Sending that span unchanged would make the peer's work look like a child of the wrong
    // step.
    EXPECT_NE(std::string_view(parsed->parent_id.data(), 16), trace.SpanID());
  }
  // The trace ids were just found equal, so a difference here comes from a new parent id in the
  // second call.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[2], "");
}

// Every failure of the call, whatever the status, is an internal error carrying the status.
class DiscountStatusTest : public ::testing::TestWithParam<grpc::StatusCode> {};

// The parameter is the status that the peer returns. The name of the code stands between the two
// checked ends of the text and is not compared here; other tests pin some of the names.
TEST_P(DiscountStatusTest, EveryStatusIsAnInternalErrorWithThePeersText) {
  // The code is copied into the handler, which is stored in the service and runs on another
  // thread.
  ScriptedDiscount service(
      [code = GetParam()](const auto&, auto&) { return grpc::Status(code, "peer says no"); });
  LocalServer server(&service);
  LogLines log;
  const auto answer =
      Discount(log, server.Target()).Apply(core::Context::Background(), SampleRequest());
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().IsType(core::ErrInternalError));
  EXPECT_TRUE(answer.error().Text().starts_with("failed to apply discounts: rpc error: code = "))
      << answer.error().Text();
  EXPECT_TRUE(answer.error().Text().ends_with(" desc = peer says no")) << answer.error().Text();
}

// Lists the sixteen gRPC codes other than OK, since a status that is not an error could not meet
// the expectation of a failed call.
INSTANTIATE_TEST_SUITE_P(
    Codes, DiscountStatusTest,
    ::testing::Values(grpc::StatusCode::CANCELLED, grpc::StatusCode::UNKNOWN,
                      grpc::StatusCode::INVALID_ARGUMENT, grpc::StatusCode::DEADLINE_EXCEEDED,
                      grpc::StatusCode::NOT_FOUND, grpc::StatusCode::ALREADY_EXISTS,
                      grpc::StatusCode::PERMISSION_DENIED, grpc::StatusCode::RESOURCE_EXHAUSTED,
                      grpc::StatusCode::FAILED_PRECONDITION, grpc::StatusCode::ABORTED,
                      grpc::StatusCode::OUT_OF_RANGE, grpc::StatusCode::UNIMPLEMENTED,
                      grpc::StatusCode::INTERNAL, grpc::StatusCode::UNAVAILABLE,
                      grpc::StatusCode::DATA_LOSS, grpc::StatusCode::UNAUTHENTICATED));

TEST(DiscountClientTest, APeerThatIsDownFailsTheCall) {
  LogLines log;
  const auto answer =
      Discount(log, "127.0.0.1:" + std::to_string(testing::FreePort()))
          .Apply(core::Context::WithTimeout(core::Context::Background(), 5s), SampleRequest());
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().IsType(core::ErrInternalError));
  EXPECT_TRUE(
      answer.error().Text().starts_with("failed to apply discounts: rpc error: code = Unavailable"))
      << answer.error().Text();
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"failed to apply discounts on <Apply> of <DiscountClient>"});
}

TEST(DiscountClientTest, APeerThatNeverAnswersEndsAtTheDeadline) {
  // Teardown goes in reverse: the guard opens the gate, the handler returns, then the server shuts
  // down, and the service and the gate go last. With the guard above the server, shutdown would
  // wait for a handler that nothing releases.
  customer::testing::Gate reply;
  ScriptedDiscount service([&reply](const auto&, auto&) {
    reply.Wait();
    return grpc::Status::OK;
  });
  LocalServer server(&service);
  const customer::testing::OpenAtExit release(reply);
  LogLines log;
  const auto started = std::chrono::steady_clock::now();
  const auto answer =
      Discount(log, server.Target())
          .Apply(core::Context::WithTimeout(core::Context::Background(), 200ms), SampleRequest());
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().Text().find("DeadlineExceeded"), std::string::npos)
      << answer.error().Text();
  // Allows 1.2 seconds on top of the 200ms deadline for a loaded machine. The handler is still
  // blocked at this point, so the end of the call can't have come from the peer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
}

TEST(DiscountClientTest, APeerThatAcceptsTheConnectionButNeverSpeaksEndsAtTheDeadline) {
  // The kernel completes connections to a listening socket that never accepts them.
  boost::asio::io_context io;
  // The constructor opens, binds and listens, and accept is never called. TCP connects, but no
  // HTTP/2 data comes back, so the client is stuck in the handshake, a different stage from the
  // silent handler in the test before.
  boost::asio::ip::tcp::acceptor silent(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  LogLines log;
  const auto answer =
      Discount(log, "127.0.0.1:" + std::to_string(silent.local_endpoint().port()))
          .Apply(core::Context::WithTimeout(core::Context::Background(), 300ms), SampleRequest());
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().IsType(core::ErrInternalError));
  EXPECT_NE(answer.error().Text().find("DeadlineExceeded"), std::string::npos)
      << answer.error().Text();
}

TEST(DiscountClientTest, ACancelledContextFailsTheCallNotTheConnection) {
  ScriptedDiscount service([](const auto&, auto& response) {
    response.set_price(1);
    return grpc::Status::OK;
  });
  LocalServer server(&service);
  LogLines log;
  const auto ctx = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the call starts, and the server is up and would answer, so the failure can
  // come from the context alone.
  ctx.Cancel();
  const auto answer = Discount(log, server.Target()).Apply(ctx, SampleRequest());
  ASSERT_FALSE(answer.has_value());
  // The whole text is compared because both parts matter: the code is spelled "Canceled" and the
  // description is the context's own reason rather than one from the transport.
  EXPECT_EQ(answer.error().Text(),
            "failed to apply discounts: rpc error: code = Canceled desc = context canceled");
  EXPECT_TRUE(answer.error().Text().starts_with("failed to apply discounts: "))
      << answer.error().Text();
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"failed to apply discounts on <Apply> of <DiscountClient>"});
}

TEST(DiscountClientTest, AnUnusableTargetFailsToConnect) {
  LogLines log;
  // The target has a scheme but names no host. It passes the client's constructor, and the fault
  // surfaces on the first call, with a message and log line that differ from those of a failed
  // RPC.
  const auto answer = Discount(log, "dns:///").Apply(core::Context::Background(), SampleRequest());
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().IsType(core::ErrInternalError));
  EXPECT_TRUE(answer.error().Text().starts_with("failed connect to discount service: "))
      << answer.error().Text();
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"failed to connect on <Apply> of <DiscountClient>"});
}

TEST(DiscountClientTest, RefusesToBuildWithoutLoggerOrHost) {
  // The target is well formed here, which leaves the null logger as the reason for the exception.
  EXPECT_THROW(GRPCDiscountClient(nullptr, DiscountClientSettings{"127.0.0.1:1"}),
               std::invalid_argument);
  LogLines log;
  // A host made up of blanks counts as missing, not just an empty one.
  EXPECT_THROW(GRPCDiscountClient(log.Logger(), DiscountClientSettings{" \t"}),
               std::invalid_argument);
  EXPECT_THROW(GRPCPaymentClient(log.Logger(), PaymentClientSettings{""}), std::invalid_argument);
}

// --- payment gateway ------------------------------------------------------------------------

// The gateway as a test scripts it: every method records its request and answers `link`.
class RecordingGateway final : public treasurer::TreasurerService::Service {
 public:
  // Both fields are read by the handlers without the mutex, so tests set them before a call or
  // between calls, never while one is running.
  std::string link = "https://pay.example/l/1";
  grpc::StatusCode code = grpc::StatusCode::OK;

  // What one call looked like at the gateway. The request is kept as bytes because the methods
  // take different message types and their calls share one list.
  struct Call {
    std::string method;
    std::string request;  // serialised
    std::chrono::system_clock::time_point deadline;
    std::string peer;  // the client's address: one per connection
  };
  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

// Expands to one override of the service. #Name turns the method's name into the string that is
// recorded. The call is noted before the status is checked, so refused calls are in the record as
// well.
#define RECORDING_METHOD(Name, Request)                                                 \
  grpc::Status Name(grpc::ServerContext* context, const treasurer::Request* request,    \
                    treasurer::GetPaymentLinkResponse* response) override {             \
    {                                                                                   \
      std::lock_guard lock(mutex_);                                                     \
      calls_.push_back(                                                                 \
          {#Name, request->SerializeAsString(), context->deadline(), context->peer()}); \
    }                                                                                   \
    if (code != grpc::StatusCode::OK) return grpc::Status(code, "gateway refuses");     \
    response->set_redirecturl(link);                                                    \
    return grpc::Status::OK;                                                            \
  }
  // The eight methods share four request types. The recorded name is therefore what shows that,
  // for example, a QIWI request was not sent to the SberPay method, as their messages are
  // identical.
  RECORDING_METHOD(GetPaymentLinkBankCard, GetBankCardPaymentLinkRequest)
  RECORDING_METHOD(GetPaymentLinkYooMoney, GetPaymentLinkBody)
  RECORDING_METHOD(GetPaymentLinkQIWI, GetPhonePaymentLinkRequest)
  RECORDING_METHOD(GetPaymentLinkSberPay, GetPhonePaymentLinkRequest)
  RECORDING_METHOD(GetPaymentLinkAlfaClick, GetLoginPaymentLinkRequest)
  RECORDING_METHOD(GetPaymentLinkTinkoff, GetPaymentLinkBody)
  RECORDING_METHOD(GetPaymentLinkMobile, GetPhonePaymentLinkRequest)
  RECORDING_METHOD(GetPaymentLinkCash, GetPhonePaymentLinkRequest)
#undef RECORDING_METHOD

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// The part common to the payment requests, filled the same way for each so that the operations
// differ just in their own fields.
treasurer::MainPaymentSettings Settings() {
  treasurer::MainPaymentSettings settings;
  settings.set_currency("RUB");
  settings.set_amount(150000);
  settings.add_callbackhostgrpc("https://customer.example.com");
  settings.set_returnurl("https://example.com/back");
  settings.set_userid("u1");
  settings.set_clientip("203.0.113.7");
  return settings;
}

// One operation of the client: its name, a filled request and the call.
struct Operation {
  std::string name;
  // Held through a pointer to the base because the operations have different message types.
  // Sharing it makes Operation copyable, which a test parameter and a vector element need to be.
  std::shared_ptr<google::protobuf::Message> request;
  // Takes the base message so that one signature fits the operations; Op() puts the concrete type
  // back.
  std::function<core::Result<std::string>(const PaymentClient&, const core::Context&,
                                          const google::protobuf::Message&)>
      call;
};

// Test names and failure messages show the case by its name.
void PrintTo(const Operation& c, std::ostream* os) { *os << c.name; }

// Request is deduced from both the message and the method pointer, so pairing a method with the
// wrong message type does not compile. That is what allows the cast inside.
template <typename Request>
Operation Op(std::string name, Request request,
             core::Result<std::string> (PaymentClient::*method)(const core::Context&,
                                                                const Request&) const) {
  return Operation{std::move(name), std::make_shared<Request>(std::move(request)),
                   [method](const PaymentClient& client, const core::Context& ctx,
                            const google::protobuf::Message& message) {
                     // The static type is known from the template argument. The cast holds as long
                     // as the function is given the request stored beside it, which is how the
                     // tests call it.
                     return (client.*method)(ctx, static_cast<const Request&>(message));
                   }};
}

// Builds a fresh list per call. Op() takes its message by value, so the operations that are given
// the same phone or body message here each own a separate copy.
std::vector<Operation> Operations() {
  treasurer::GetBankCardPaymentLinkRequest card;
  *card.mutable_mainsettings() = Settings();
  card.mutable_bankcard()->set_number("4111111111111111");
  card.mutable_bankcard()->set_expiryyear("2030");
  card.mutable_bankcard()->set_expirymonth("12");
  card.mutable_bankcard()->set_csc("123");
  treasurer::GetPaymentLinkBody body;
  *body.mutable_mainsettings() = Settings();
  treasurer::GetPhonePaymentLinkRequest phone;
  *phone.mutable_mainsettings() = Settings();
  phone.set_phone("+79001234567");
  treasurer::GetLoginPaymentLinkRequest login;
  *login.mutable_mainsettings() = Settings();
  login.set_login("ivan");
  return {
      Op("GetPaymentLinkBankCard", card, &PaymentClient::GetPaymentLinkBankCard),
      Op("GetPaymentLinkYooMoney", body, &PaymentClient::GetPaymentLinkYooMoney),
      Op("GetPaymentLinkQIWI", phone, &PaymentClient::GetPaymentLinkQIWI),
      Op("GetPaymentLinkSberPay", phone, &PaymentClient::GetPaymentLinkSberPay),
      Op("GetPaymentLinkAlfaClick", login, &PaymentClient::GetPaymentLinkAlfaClick),
      Op("GetPaymentLinkTinkoff", body, &PaymentClient::GetPaymentLinkTinkoff),
      Op("GetPaymentLinkMobile", phone, &PaymentClient::GetPaymentLinkMobile),
      Op("GetPaymentLinkCash", phone, &PaymentClient::GetPaymentLinkCash),
  };
}

class PaymentOperationTest : public ::testing::TestWithParam<Operation> {};

TEST_P(PaymentOperationTest, SendsItsMessageUnchangedAndGivesTheLink) {
  const auto& op = GetParam();
  RecordingGateway gateway;
  LocalServer server(&gateway);
  LogLines log;
  const GRPCPaymentClient client(log.Logger(), PaymentClientSettings{server.Target()});
  // An empty link from the gateway is passed on as a successful answer, not treated as a failure.
  // The server stays up, and the link is changed between the two calls.
  for (const std::string link : {"https://pay.example/l/1", ""}) {
    gateway.link = link;
    const auto answer =
        op.call(client, core::Context::WithTimeout(core::Context::Background(), 30s), *op.request);
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(*answer, link);
  }
  const auto calls = gateway.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The name proves that the client called the matching method, and the bytes prove that it
  // changed nothing in the message.
  EXPECT_EQ(calls[0].method, op.name);
  EXPECT_EQ(calls[0].request, op.request->SerializeAsString());
  // The request's deadline travels with the call.
  const auto left = calls[0].deadline - std::chrono::system_clock::now();
  EXPECT_GT(left, 20s);
  EXPECT_LE(left, 31s);
  EXPECT_TRUE(log.Messages().empty());
}

TEST_P(PaymentOperationTest, AFailedCallIsAnInternalErrorNamingTheOperation) {
  const auto& op = GetParam();
  RecordingGateway gateway;
  // A status from the gateway itself, as opposed to one that gRPC makes up when the peer can't be
  // reached.
  gateway.code = grpc::StatusCode::FAILED_PRECONDITION;
  LocalServer server(&gateway);
  LogLines log;
  const GRPCPaymentClient client(log.Logger(), PaymentClientSettings{server.Target()});
  const auto answer = op.call(client, core::Context::Background(), *op.request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().IsType(core::ErrInternalError));
  EXPECT_EQ(
      answer.error().Text(),
      "failed to get payment link: rpc error: code = FailedPrecondition desc = gateway refuses");
  // The error text is the same for each operation; the name of the operation goes into the log
  // line.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"failed to get payment link on <" + op.name +
                                                     "> of <PaymentClient>"});
}

TEST_P(PaymentOperationTest, AGatewayThatIsDownFailsTheCall) {
  const auto& op = GetParam();
  LogLines log;
  // Building the client does not need a live peer, so the failure belongs to the call below.
  const GRPCPaymentClient client(
      log.Logger(), PaymentClientSettings{"127.0.0.1:" + std::to_string(testing::FreePort())});
  const auto answer =
      op.call(client, core::Context::WithTimeout(core::Context::Background(), 5s), *op.request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().Text().starts_with(
      "failed to get payment link: rpc error: code = Unavailable"))
      << answer.error().Text();
}

// The operation's name serves as the test's suffix, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Operations, PaymentOperationTest, ::testing::ValuesIn(Operations()),
                         [](const auto& info) { return info.param.name; });

TEST(PaymentClientTest, AnUnusableTargetNamesTheConnectStepTwice) {
  LogLines log;
  const GRPCPaymentClient client(log.Logger(), PaymentClientSettings{"dns:///"});
  treasurer::GetPaymentLinkBody body;
  const auto answer = client.GetPaymentLinkTinkoff(core::Context::Background(), body);
  ASSERT_FALSE(answer.has_value());
  // The step that connects wraps the error once and the operation wraps it again with the same
  // words. The two log lines below come from these same two places, the inner one first.
  EXPECT_TRUE(answer.error().Text().starts_with(
      "failed connect to payment service: failed connect to payment service: "))
      << answer.error().Text();
  // The parentheses around the vector keep the macro from splitting its argument at the comma
  // between the two strings.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "failed connect to payment service no <connect> of <PaymentClient>",
                "failed to connect on <GetPaymentLinkTinkoff> of <PaymentClient>"}));
}

TEST(PaymentClientTest, ACancelledContextFailsTheCall) {
  RecordingGateway gateway;
  LocalServer server(&gateway);
  LogLines log;
  const GRPCPaymentClient client(log.Logger(), PaymentClientSettings{server.Target()});
  const auto ctx = core::Context::WithCancel(core::Context::Background());
  // The gateway is running and would answer with its link, so a failure here shows that the client
  // honours a context that ended before the call.
  ctx.Cancel();
  treasurer::GetPaymentLinkBody body;
  const auto answer = client.GetPaymentLinkYooMoney(ctx, body);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().Text(),
            "failed to get payment link: rpc error: code = Canceled desc = context canceled");
  EXPECT_TRUE(answer.error().Text().starts_with("failed to get payment link: "))
      << answer.error().Text();
}

// --- one connection per peer ------------------------------------------------------------

TEST(DiscountClientTest, CallsShareOneConnectionWhateverEndedTheOnesBefore) {
  customer::testing::Gate slow_answer;
  ScriptedDiscount service(
      [&slow_answer](const discount::ApplyDiscountRequest& request, auto& response) {
        // Blocks requests with this one user id and lets the others through, so a single service
        // can play both the prompt and the stalled peer.
        if (request.userinformation().id() == "slow") slow_answer.Wait();
        response.set_price(7);
        return grpc::Status::OK;
      });
  LocalServer server(&service);
  const customer::testing::OpenAtExit release(slow_answer);
  LogLines log;
  // One client for all the steps, as the connection belongs to it. A new client per step would
  // leave the count of peers at the end without meaning.
  const GRPCDiscountClient client(log.Logger(), DiscountClientSettings{server.Target()});
  auto slow = SampleRequest();
  slow.mutable_userinformation()->set_id("slow");
  const auto cancelled = core::Context::WithCancel(core::Context::Background());
  cancelled.Cancel();
  struct Step {
    const char* name;
    core::Context ctx;
    discount::ApplyDiscountRequest request;
    std::string failure;  // empty for an answer
  };
  // Two failing calls stand between two good ones, so the last step shows whether a failure harmed
  // the connection. The timeouts start when this list is built, not when a step runs: the 30s of
  // the last step also covers the steps before it, including the 200ms spent on the stalled one.
  const std::vector<Step> steps = {
      {"first", core::Context::Background(), SampleRequest(), ""},
      {"past its deadline", core::Context::WithTimeout(core::Context::Background(), 200ms), slow,
       "code = DeadlineExceeded"},
      {"cancelled", cancelled, SampleRequest(), "code = Canceled desc = context canceled"},
      {"after", core::Context::WithTimeout(core::Context::Background(), 30s), SampleRequest(), ""},
  };
  for (const auto& step : steps) {
    const auto answer = client.Apply(step.ctx, step.request);
    if (step.failure.empty()) {
      ASSERT_TRUE(answer.has_value()) << step.name << ": " << answer.error().Text();
      EXPECT_EQ(answer->price(), 7u) << step.name;
    } else {
      ASSERT_FALSE(answer.has_value()) << step.name;
      EXPECT_NE(answer.error().Text().find(step.failure), std::string::npos)
          << answer.error().Text();
    }
  }
  // The set holds client addresses, and a new connection would come from a different port and add
  // a second entry. A cancelled call that never reached the service adds nothing.
  EXPECT_EQ(service.Peers().size(), 1u);
}

TEST(PaymentClientTest, CallsShareOneConnection) {
  RecordingGateway gateway;
  LocalServer server(&gateway);
  LogLines log;
  const GRPCPaymentClient client(log.Logger(), PaymentClientSettings{server.Target()});
  for (const auto& op : Operations()) {
    const auto answer = op.call(client, core::Context::Background(), *op.request);
    ASSERT_TRUE(answer.has_value()) << op.name << ": " << answer.error().Text();
  }
  std::set<std::string> peers;
  for (const auto& call : gateway.Calls()) peers.insert(call.peer);
  // Makes sure that each operation reached the gateway; otherwise a single address could just mean
  // that few calls arrived.
  EXPECT_EQ(gateway.Calls().size(), Operations().size());
  EXPECT_EQ(peers.size(), 1u);
}

// A client whose peer stops and comes back on the same port: the call while it is down fails,
// and the first call after it is back succeeds (not held off by the broken connection's
// reconnect back-off).
struct RestartCase {
  const char* name;
  // Factories rather than objects, because the parameters are made when the suite is registered
  // and are copied, while services and clients belong to one run of a test.
  std::function<std::unique_ptr<grpc::Service>()> service;
  // Makes a client for the target and returns a function that sends one call through it. Both
  // peers answer with a string in this form, which lets one test body serve them.
  std::function<std::function<core::Result<std::string>(const core::Context&)>(
      LogLines&, const std::string& target)>
      client;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class PeerRestartTest : public ::testing::TestWithParam<RestartCase> {};

TEST_P(PeerRestartTest, AStoppedAndRestartedPeerIsReachedAgain) {
  const auto& c = GetParam();
  auto service = c.service();
  // LocalServer can be neither copied nor moved, so it is built inside the optional. The optional
  // makes it possible to stop the server and start another while the service lives on.
  std::optional<LocalServer> server(std::in_place, service.get());
  const int port = server->Port();
  LogLines log;
  const auto call = c.client(log, server->Target());
  // A function, so that each call gets five seconds of its own. A single context would go on
  // running down through the stop and the restart.
  const auto bounded = [] { return core::Context::WithTimeout(core::Context::Background(), 5s); };

  // Sets up a working connection first; without it the later calls would test a first connect
  // rather than a recovery.
  const auto before = call(bounded());
  ASSERT_TRUE(before.has_value()) << before.error().Text();
  // Destroys the server, which shuts it down and releases the port. The service stays, to be
  // registered again below.
  server.reset();
  const auto down = call(bounded());
  ASSERT_FALSE(down.has_value());
  EXPECT_NE(down.error().Text().find("code = Unavailable"), std::string::npos)
      << down.error().Text();
  server.emplace(service.get(), port);
  // The client still dials the old target, so the restarted server is of use on that port alone. A
  // failed bind would show up here instead of as a puzzling error from the call.
  ASSERT_EQ(server->Port(), port);
  const auto back = call(bounded());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerRestartTest,
    ::testing::Values(
        RestartCase{"Discount",
                    [] {
                      return std::make_unique<ScriptedDiscount>([](const auto&, auto& response) {
                        response.set_price(1);
                        return grpc::Status::OK;
                      });
                    },
                    [](LogLines& log, const std::string& target) {
                      // The returned function holds the client through a shared pointer. This
                      // keeps the same client, and with it the broken connection, alive across the
                      // three calls, and it lets the function be copied as std::function requires.
                      auto client = std::make_shared<GRPCDiscountClient>(
                          log.Logger(), DiscountClientSettings{target});
                      // The return type is spelled out because the two return statements give
                      // different types.
                      return [client](const core::Context& ctx) -> core::Result<std::string> {
                        auto answer = client->Apply(ctx, SampleRequest());
                        if (!answer) return core::Fail(answer.error());
                        return std::to_string(answer->price());
                      };
                    }},
        RestartCase{"Payment", [] { return std::make_unique<RecordingGateway>(); },
                    [](LogLines& log, const std::string& target) {
                      auto client = std::make_shared<GRPCPaymentClient>(
                          log.Logger(), PaymentClientSettings{target});
                      return [client](const core::Context& ctx) {
                        return client->GetPaymentLinkYooMoney(ctx, treasurer::GetPaymentLinkBody());
                      };
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace customer::peers
