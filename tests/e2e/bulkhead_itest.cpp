// The bulkhead between operations that wait on peers and plain reads, over real sockets: a
// peer that takes the connection and never answers holds every worker of the peer class, and
// the service still answers a read of the account.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/metrics_text.h"
#include "support/service_stack.h"
#include "support/stub_http_server.h"
#include "support/wait.h"

namespace customer {
namespace {

using namespace std::chrono_literals;
using Stack = testing::ServiceStack;

// As many held requests as the shared pool has workers (8), so that without the bulkhead
// they would hold every worker a read could run on.
constexpr int kHeld = 8;
constexpr int kPeerWorkers = 2;

TEST(BulkheadE2E, APeerThatNeverAnswersLeavesTheAccountReadAnswered) {
  testing::Gate answer;
  testing::StubHTTPServer silent_currency([&answer](const auto&) {
    answer.Wait(60s);
    return testing::StubHTTPServer::Reply{200, "application/json", R"({"Cash":1})"};
  });
  const testing::OpenAtExit release(answer);
  Stack stack(Stack::Options{
      .users = 1,
      .env = {{"CURRENCY_MICROSERVICE_TRANSLATE_URL", silent_currency.BaseURL() + "/change"},
              {"HTTP_PEER_WORKERS", std::to_string(kPeerWorkers)}}});
  const std::string token = stack.Token("user-00");
  ASSERT_EQ(stack.Call("POST", "/account", token).status, 200);

  std::atomic<int> held_ended{0};
  std::vector<std::thread> held;
  for (int i = 0; i < kHeld; ++i) {
    held.emplace_back([&] {
      try {
        (void)stack.Call("PATCH", "/wallet", token, R"({"currency":"USD"})");
      } catch (const std::exception&) {
        // Cut at the end of the test: what matters is only when it ended.
      }
      ++held_ended;
    });
  }
  // Every peer worker is inside a call to the silent peer, and every held request is on a
  // connection the service has open.
  const bool peer_class_full = testing::WaitFor(
      [&] { return silent_currency.Requests().size() >= static_cast<std::size_t>(kPeerWorkers); },
      30s);
  const bool all_connected = testing::WaitFor(
      [&] {
        const auto samples = testing::ParseSamples(stack.Admin("/metrics").raw);
        return testing::Sample(samples, "customer_http_connections_open").value_or(0) >= kHeld;
      },
      30s);
  EXPECT_TRUE(peer_class_full && all_connected);

  const auto read = stack.Call("GET", "/account", token);
  const int ended_before_the_read = held_ended.load();
  EXPECT_EQ(read.status, 200) << read.raw;
  // The read did not wait for a held request to give up: none had ended when it was answered.
  EXPECT_EQ(ended_before_the_read, 0);
  // Only the peer class's workers ever reached the peer; the rest waited for one.
  EXPECT_EQ(silent_currency.Requests().size(), static_cast<std::size_t>(kPeerWorkers));

  answer.Open();
  for (auto& thread : held) thread.join();
}

}  // namespace
}  // namespace customer
