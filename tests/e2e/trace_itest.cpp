// One request, one trace, over the wire: the trace a client starts reaches every peer the
// request calls (each call with a parent id of its own), comes back in the answer, and names
// the service's log lines, including those of an act the relay finished after a crash.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/trace.h"
#include "support/peer_seeds.h"
#include "support/seed_wallet.h"
#include "support/service_stack.h"
#include "support/wait.h"

namespace customer {
namespace {

using namespace std::chrono_literals;
using Stack = testing::ServiceStack;
using ::testing::StartsWith;

boost::json::object Tariff(const std::string& id, std::uint64_t price) {
  return testing::SeedTariff(id, 0, boost::json::array{testing::SeedPrivilege("priv-" + id, price)});
}

Stack::Options TraceStackOptions() {
  Stack::Options options;
  options.users = 4;
  // An act its request could not finish is due to the relay a second later.
  options.env = {{"OUTBOX_GRACE_MS", "1000"}, {"OUTBOX_RELAY_INTERVAL_MS", "200"}};
  options.money_seed = {
      {"catalogue",
       {{"tariffs", boost::json::array{Tariff("tariff-a", 100), Tariff("tariff-b", 30)}}}},
      {"currency", {{"rates", {{"RUB", 1}, {"USD", 90}}}}},
      {"discount", {{"rules", boost::json::array{}}}},
  };
  return options;
}

// A traceparent a client starts its own trace with.
struct ClientTrace {
  core::TraceContext trace = core::NewTrace();
  std::string parent = std::string(trace.SpanID());
  std::string header = core::FormatTraceparent(trace);
  [[nodiscard]] std::string ID() const { return std::string(trace.TraceID()); }
};

// The parent ids of what `peer` received under the trace, in order.
std::vector<std::string> ParentsUnder(const boost::json::array& received, const std::string& id) {
  std::vector<std::string> parents;
  for (const auto& entry : received) {
    const auto* header = entry.as_object().if_contains("traceparent");
    if (header == nullptr || !header->is_string()) continue;
    const auto parsed = core::ParseTraceparent(header->as_string());
    if (!parsed || std::string_view(parsed->trace_id.data(), 32) != id) continue;
    parents.emplace_back(parsed->parent_id.data(), 16);
  }
  return parents;
}

// The service's structured log lines that carry the trace id.
std::vector<boost::json::object> LinesUnder(const Stack& stack, const std::string& id) {
  std::vector<boost::json::object> lines;
  std::istringstream in(stack.Stderr());
  for (std::string line; std::getline(in, line);) {
    if (line.find(id) == std::string::npos) continue;
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) continue;
    const auto* trace = value.as_object().if_contains("traceId");
    if (trace != nullptr && trace->is_string() && trace->get_string() == id)
      lines.push_back(value.as_object());
  }
  return lines;
}

bool HasMessage(const std::vector<boost::json::object>& lines, std::string_view msg) {
  for (const auto& line : lines) {
    if (line.at("msg").as_string() == msg) return true;
  }
  return false;
}

// The span the answer names for the request, checked to be of the client's trace.
std::string AnsweredSpan(const testing::Answer& answer, const ClientTrace& client) {
  const auto found = answer.headers.find("traceresponse");
  if (found == answer.headers.end()) {
    ADD_FAILURE() << "no traceresponse in the answer";
    return {};
  }
  const auto parsed = core::ParseTraceparent(found->second);
  EXPECT_TRUE(parsed.has_value()) << found->second;
  if (!parsed) return {};
  EXPECT_EQ(std::string_view(parsed->trace_id.data(), 32), client.ID());
  return {parsed->parent_id.data(), 16};
}

class TraceChainE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new Stack(TraceStackOptions()); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }

  // An account of `user` with `money` kopecks and the two tariffs in its cart.
  static void OpenShopper(const std::string& user, std::int64_t money) {
    const auto token = stack_->Token(user);
    ASSERT_EQ(stack_->Call("POST", "/account", token).status, 200);
    testing::SeedWallet(stack_->Database().GetCollection("accounts"), user,
                        models::Wallet{.Cash = money,
                                       .Currency = "RUB",
                                       .Spent = 0,
                                       .PurchasesAmount = money,
                                       .Money = money,
                                       .LastPaymentID = ""});
    for (const std::string id : {"tariff-a", "tariff-b"}) {
      const auto added = stack_->Call("PATCH", "/cart?id=" + id, token);
      ASSERT_EQ(added.status, 200) << added.raw;
    }
  }

  static Stack* stack_;
};

Stack* TraceChainE2E::stack_ = nullptr;

// A pay asks the catalogue for each tariff and the discount service for the price: every one
// of those calls carries the pay's trace id, each with a parent id of its own, none of them
// the client's or the service's own span.
TEST_F(TraceChainE2E, APaysPeerCallsCarryItsTraceWithAParentIdEach) {
  const std::string user = "user-00";
  OpenShopper(user, 1000);
  const ClientTrace client;
  const auto paid = stack_->Call("POST", "/cart/pay", stack_->Token(user), std::nullopt,
                                 {{"traceparent", client.header}});
  ASSERT_EQ(paid.status, 200) << paid.raw;
  const std::string span = AnsweredSpan(paid, client);
  EXPECT_NE(span, client.parent);

  const auto catalogue = ParentsUnder(stack_->Received("catalogue"), client.ID());
  const auto discount = ParentsUnder(stack_->Received("discount"), client.ID());
  EXPECT_EQ(catalogue.size(), 2u);
  EXPECT_EQ(discount.size(), 1u);
  std::set<std::string> parents(catalogue.begin(), catalogue.end());
  parents.insert(discount.begin(), discount.end());
  EXPECT_EQ(parents.size(), catalogue.size() + discount.size()) << "a parent id used twice";
  EXPECT_FALSE(parents.contains(client.parent));
  EXPECT_FALSE(parents.contains(span));

  // A request without a traceparent gets a trace of its own all the same.
  const auto plain = stack_->Call("GET", "/account", stack_->Token(user));
  ASSERT_EQ(plain.status, 200);
  ASSERT_TRUE(plain.headers.contains("traceresponse"));
  EXPECT_TRUE(core::ParseTraceparent(plain.headers.at("traceresponse")).has_value());
  EXPECT_THAT(plain.headers.at("traceresponse"), ::testing::Not(StartsWith("00-" + client.ID())));
}

// A top-up's call to the gateway carries the top-up's trace; the gateway reports the payment
// within that trace, so the credit's log line names the trace of the request that asked for
// the link.
TEST_F(TraceChainE2E, ATopUpsGatewayCallAndItsCreditFollowItsTrace) {
  const std::string user = "user-01";
  ASSERT_EQ(stack_->Call("POST", "/account", stack_->Token(user)).status, 200);
  const ClientTrace client;
  const auto link = stack_->Call("POST", "/wallet", stack_->Token(user),
                                 R"({"type":"tinkoffBank","currency":"RUB","amount":50000})",
                                 {{"traceparent", client.header}});
  ASSERT_EQ(link.status, 200) << link.raw;
  const std::string span = AnsweredSpan(link, client);

  const auto gateway = ParentsUnder(stack_->Received("payment"), client.ID());
  ASSERT_EQ(gateway.size(), 1u);
  EXPECT_NE(gateway[0], client.parent);
  EXPECT_NE(gateway[0], span);

  const auto report = stack_->ReportPayment("success");
  ASSERT_EQ(report.at("deliveries").as_array().at(0).at("status"), "OK")
      << boost::json::serialize(report);
  const auto credited = LinesUnder(*stack_, client.ID());
  ASSERT_TRUE(HasMessage(credited, "finished unary call with code OK"))
      << "no line of the credit under the top-up's trace\n"
      << stack_->Stderr();
  for (const auto& line : credited) {
    // The credit is a call of its own: the same trace, another span.
    if (line.at("msg").as_string() == "finished unary call with code OK")
      EXPECT_NE(line.at("spanId").as_string(), span);
  }
}

// A pay whose process dies right after its money write is finished by the relay of the
// restarted process, and the relay's lines name the pay's trace.
TEST_F(TraceChainE2E, AnActTheRelayFinishesIsLoggedUnderTheTraceOfItsRequest) {
  const std::string user = "user-02";
  OpenShopper(user, 1000);
  const ClientTrace client;
  stack_->Restart(
      0, {{"CUSTOMER_FAULT_POINTS", "enabled"}, {"CUSTOMER_FAULT_POINT", "checkout.after-write"}});
  try {
    const auto answer = stack_->Call("POST", "/cart/pay", stack_->Token(user), std::nullopt,
                                     {{"traceparent", client.header}});
    ADD_FAILURE() << "answered " << answer.status << " past the crash point: " << answer.raw;
  } catch (const std::exception&) {
    // The connection dies with the process.
  }
  ASSERT_TRUE(stack_->WaitExit(0, 30s).has_value()) << "the process did not crash";
  stack_->Restart(0, {{"CUSTOMER_FAULT_POINT", ""}, {"CUSTOMER_FAULT_POINTS", ""}});

  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return HasMessage(LinesUnder(*stack_, client.ID()),
                          "finished money act on <RunOnce> of <Relay>");
      },
      30s, 100ms))
      << "the relay did not log the act under the pay's trace\n"
      << stack_->Stderr();
  for (const auto& line : LinesUnder(*stack_, client.ID())) {
    if (line.at("msg").as_string() != "finished money act on <RunOnce> of <Relay>") continue;
    EXPECT_EQ(line.at("userID").as_string(), user);
    EXPECT_NE(line.at("spanId").as_string(), client.parent);
  }
}

}  // namespace
}  // namespace customer
