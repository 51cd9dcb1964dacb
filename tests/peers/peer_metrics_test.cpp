// How a call to a peer ended, as the peer metrics count it: told apart by what came back.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/metrics.h"
#include "peers/auth_client.h"
#include "support/child_process.h"
#include "support/metrics_text.h"
#include "support/stub_http_server.h"
#include "support/wait.h"

namespace customer::peers {
namespace {

using namespace std::chrono_literals;
using customer::testing::StubHTTPServer;
using Reply = StubHTTPServer::Reply;

struct OutcomeCase {
  const char* name;
  std::optional<Reply> reply;  // none: nothing listens
  bool hangs;                  // the peer answers only once the call has ended
  const char* outcome;
};

class PeerOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(PeerOutcomeTest, EachCallCountsOnceUnderItsOutcome) {
  const auto& c = GetParam();
  // Declared before the server because the handler holds a reference to it. Locals are destroyed
  // in reverse order, so the gate outlives the server.
  customer::testing::Gate call_ended;
  std::unique_ptr<StubHTTPServer> server;
  // Without a reply this address stays in use and the connection finds no listener. With one, it
  // is replaced by the stub's address.
  std::string base = "http://127.0.0.1:" + std::to_string(customer::testing::FreePort());
  if (c.reply) {
    server = std::make_unique<StubHTTPServer>([&c, &call_ended](const auto&) {
      // Blocking here keeps the reply back, so the 300 ms deadline of the call passes first.
      if (c.hangs) call_ended.Wait();
      return *c.reply;
    });
    base = server->BaseURL();
  }
  // Declared after the server, so it is destroyed first and a handler still waiting on the gate
  // can return before the server is torn down.
  const customer::testing::OpenAtExit release(call_ended);
  core::Metrics metrics;
  const auto client = NewAuthClient(
      std::make_shared<core::Logger>(core::Logger::Options{.sink = [](std::string_view) {}}),
      AuthClientSettings{.User = base + "/user", .Metrics = metrics.Peer("auth")});
  (void)client->GetUser(core::Context::WithTimeout(core::Context::Background(), 300ms), "u1");

  const auto samples = customer::testing::ParseSamples(metrics.Serialize());
  // Checking all four outcomes also catches a call counted twice under different labels. The 404
  // case needs error at 1 and ok, failed and timeout at 0.
  for (const char* outcome : {"ok", "error", "failed", "timeout"}) {
    EXPECT_EQ(customer::testing::Sample(samples, "customer_peer_calls_total",
                                        {{"peer", "auth"}, {"outcome", outcome}}),
              std::string_view(outcome) == c.outcome ? 1 : 0)
        << outcome;
  }
  // The duration is looked up without an outcome, so a refused connection or a timeout must be
  // timed as well.
  EXPECT_EQ(customer::testing::Sample(samples, "customer_peer_call_duration_seconds_count",
                                      {{"peer", "auth"}}),
            1);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PeerOutcomeTest,
    ::testing::Values(
        OutcomeCase{"Answered", Reply{200, "application/json", R"({"_id":"u1"})"}, false, "ok"},
        OutcomeCase{"ErrorAnswer",
                    Reply{404, "application/json",
                          R"({"statusCode":404,"error":"Not Found","message":"no user"})"},
                    false, "error"},
        OutcomeCase{"NobodyListens", std::nullopt, false, "failed"},
        OutcomeCase{"PastTheDeadline", Reply{200, "application/json", "{}"}, true, "timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace customer::peers
