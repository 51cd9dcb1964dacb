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

namespace customer::peers {
namespace {

using namespace std::chrono_literals;
using customer::testing::StubHTTPServer;
using Reply = StubHTTPServer::Reply;

struct OutcomeCase {
  const char* name;
  std::optional<Reply> reply;  // none: nothing listens
  std::chrono::milliseconds delay;
  const char* outcome;
};

class PeerOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(PeerOutcomeTest, EachCallCountsOnceUnderItsOutcome) {
  const auto& c = GetParam();
  std::unique_ptr<StubHTTPServer> server;
  std::string base = "http://127.0.0.1:" + std::to_string(customer::testing::FreePort());
  if (c.reply) {
    server = std::make_unique<StubHTTPServer>([&c](const auto&) {
      std::this_thread::sleep_for(c.delay);
      return *c.reply;
    });
    base = server->BaseURL();
  }
  core::Metrics metrics;
  const auto client = NewAuthClient(
      std::make_shared<core::Logger>(core::Logger::Options{.sink = [](std::string_view) {}}),
      AuthClientSettings{.User = base + "/user", .Metrics = metrics.Peer("auth")});
  (void)client->GetUser(core::Context::WithTimeout(core::Context::Background(), 300ms), "u1");

  const auto samples = customer::testing::ParseSamples(metrics.Serialize());
  for (const char* outcome : {"ok", "error", "failed", "timeout"}) {
    EXPECT_EQ(customer::testing::Sample(samples, "customer_peer_calls_total",
                                        {{"peer", "auth"}, {"outcome", outcome}}),
              std::string_view(outcome) == c.outcome ? 1 : 0)
        << outcome;
  }
  EXPECT_EQ(customer::testing::Sample(samples, "customer_peer_call_duration_seconds_count",
                                      {{"peer", "auth"}}),
            1);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PeerOutcomeTest,
    ::testing::Values(
        OutcomeCase{"Answered", Reply{200, "application/json", R"({"_id":"u1"})"}, 0ms, "ok"},
        OutcomeCase{"ErrorAnswer",
                    Reply{404, "application/json",
                          R"({"statusCode":404,"error":"Not Found","message":"no user"})"},
                    0ms, "error"},
        OutcomeCase{"NobodyListens", std::nullopt, 0ms, "failed"},
        OutcomeCase{"PastTheDeadline", Reply{200, "application/json", "{}"}, 1000ms, "timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace customer::peers
