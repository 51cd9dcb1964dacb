/*
 * Records events through Metrics and its REST and peer handles, then parses the text from
 * Serialize and looks up samples by name and labels. Serialize gives a picture of one moment, so
 * each test records first and reads afterwards. Beside the values, the tests count series, which
 * shows that unexpected inputs fold into a fixed label and that unused label pairs are left out
 * where that is wanted.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/metrics_text.h"

namespace customer::core {
namespace {

using namespace std::chrono_literals;
using testing::ParseSamples;
using testing::Sample;
using testing::SeriesCount;

TEST(MetricsTest, BuildInformationIsOneSeriesSetToOne) {
  Metrics metrics(BuildInfo{.Version = "1.2.3", .Commit = "abc123"});
  const auto samples = ParseSamples(metrics.Serialize());
  // The information sits in the labels; the value is a constant 1.
  EXPECT_EQ(Sample(samples, "customer_build_info", {{"version", "1.2.3"}, {"commit", "abc123"}}),
            1);
  EXPECT_EQ(SeriesCount(samples, "customer_build_info"), 1u);
}

// Operations outside the set resolved at start (an empty id: no operation matched) share one
// label, so what clients send cannot grow the exposition.
TEST(MetricsTest, RestRoutesAreTheResolvedOperationsAndOneUnmatched) {
  Metrics metrics;
  const auto& rest = metrics.Rest({"GetAccount", "PayCart"});
  rest.Route("GetAccount").Observe(200, 3ms);
  rest.Route("GetAccount").Observe(200, 3ms);
  rest.Route("GetAccount").Observe(404, 3ms);
  rest.Route("PayCart").Observe(402, 40ms);
  // An empty id, an unknown name and a raw path are three different inputs, yet together they must
  // give one series with the value 3.
  for (const std::string id : {"", "NoSuchOperation", "/account/6560f1a2b3c4d5e6f7a8b901"}) {
    rest.Route(id).Observe(400, 1ms);
  }
  // A handler's invalid status is answered as 500 and counted so.
  rest.Route("PayCart").Observe(42, 1ms);

  const auto samples = ParseSamples(metrics.Serialize());
  const auto requests = [&](const std::string& route, const std::string& status) {
    return Sample(samples, "customer_http_requests_total", {{"route", route}, {"status", status}});
  };
  // Five pairs of route and status were seen: GetAccount with 200 and 404, PayCart with 402 and
  // 500, and unmatched with 400. The series count below relies on exactly these.
  EXPECT_EQ(requests("GetAccount", "200"), 2);
  EXPECT_EQ(requests("GetAccount", "404"), 1);
  EXPECT_EQ(requests("PayCart", "402"), 1);
  EXPECT_EQ(requests("PayCart", "500"), 1);
  EXPECT_EQ(requests("unmatched", "400"), 3);
  // Only statuses answered are exposed.
  EXPECT_EQ(SeriesCount(samples, "customer_http_requests_total"), 5u);
  // Durations are kept by route without the status, so the two 200 answers and the one 404 add up
  // to 3.
  EXPECT_EQ(
      Sample(samples, "customer_http_request_duration_seconds_count", {{"route", "GetAccount"}}),
      3);
  // Buckets are cumulative: this one counts each request that took 25 ms or less.
  EXPECT_EQ(Sample(samples, "customer_http_request_duration_seconds_bucket",
                   {{"route", "PayCart"}, {"le", "0.025"}}),
            1);  // the 1 ms one; the 40 ms one lies above
}

TEST(MetricsTest, PeerCallsAreCountedByOutcome) {
  struct Case {
    PeerOutcome outcome;
    const char* label;
  };
  const std::vector<Case> cases = {{PeerOutcome::kOk, "ok"},
                                   {PeerOutcome::kError, "error"},
                                   {PeerOutcome::kFailed, "failed"},
                                   {PeerOutcome::kTimeout, "timeout"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh Metrics for each case starts the counts at zero, so one outcome cannot leak into the
    // next.
    Metrics metrics;
    const PeerMetrics auth = metrics.Peer("auth");
    (void)metrics.Peer("payment");
    auth.Observe(c.outcome, 5ms);
    const auto samples = ParseSamples(metrics.Serialize());
    for (const auto& other : cases) {
      // A missing series would not equal 0, so this also proves that asking for a peer exposes all
      // four outcomes before the first call.
      EXPECT_EQ(Sample(samples, "customer_peer_calls_total",
                       {{"peer", "auth"}, {"outcome", other.label}}),
                other.label == c.label ? 1 : 0)
          << other.label;
      // The payment peer was set up but never observed, so its series must exist and stay at zero.
      EXPECT_EQ(Sample(samples, "customer_peer_calls_total",
                       {{"peer", "payment"}, {"outcome", other.label}}),
                0);
    }
    // The duration has no outcome label; calls that fail or time out are timed as well.
    EXPECT_EQ(Sample(samples, "customer_peer_call_duration_seconds_count", {{"peer", "auth"}}), 1);
  }
  // A client built without metrics holds a default one, which records nowhere.
  PeerMetrics{}.Observe(PeerOutcome::kOk, 1ms);
}

TEST(MetricsTest, GrpcCallsAreCountedByMethodAndCodeName) {
  Metrics metrics;
  metrics.GrpcCall("OnSuccess", 0, 2ms);
  metrics.GrpcCall("OnSuccess", 0, 2ms);
  metrics.GrpcCall("OnSuccess", 5, 2ms);
  metrics.GrpcCall("InsertHistory", 3, 2ms);
  metrics.GrpcCall("InsertHistory", 99, 2ms);  // not a code: counted as Unknown
  const auto samples = ParseSamples(metrics.Serialize());
  const auto calls = [&](const std::string& method, const std::string& code) {
    return Sample(samples, "customer_grpc_calls_total", {{"method", method}, {"code", code}});
  };
  // Numeric codes appear under their gRPC names: 0 is OK, 3 InvalidArgument and 5 NotFound. The
  // two calls with code 0 share a series, so five calls give four series.
  EXPECT_EQ(calls("OnSuccess", "OK"), 2);
  EXPECT_EQ(calls("OnSuccess", "NotFound"), 1);
  EXPECT_EQ(calls("InsertHistory", "InvalidArgument"), 1);
  EXPECT_EQ(calls("InsertHistory", "Unknown"), 1);
  EXPECT_EQ(SeriesCount(samples, "customer_grpc_calls_total"), 4u);
  // Durations are grouped by method alone: two OK calls and one NotFound make 3.
  EXPECT_EQ(Sample(samples, "customer_grpc_call_duration_seconds_count", {{"method", "OnSuccess"}}),
            3);
}

TEST(MetricsTest, ConnectionsKafkaWalletAndBackgroundWrites) {
  Metrics metrics;
  metrics.ConnectionOpened();
  metrics.ConnectionOpened();
  metrics.ConnectionClosed();
  // A refused connection was never opened, so it adds to its own counter and leaves the open gauge
  // at 2 - 1 = 1.
  metrics.ConnectionRefused();
  metrics.KafkaProduced(4ms);
  // A failed produce is timed too, so the duration count becomes 2 while the failure count is 1.
  metrics.KafkaProduceFailed(1s);
  metrics.WalletConflictRetried();
  metrics.WalletConflictRetried();
  metrics.WalletConflictGaveUp();
  metrics.BackgroundStarted();
  metrics.BackgroundStarted();
  // True marks the write as failed. Ending it also lowers the pending gauge from 2 to 1, whatever
  // the result.
  metrics.BackgroundEnded(true);
  const auto samples = ParseSamples(metrics.Serialize());
  EXPECT_EQ(Sample(samples, "customer_http_connections_open"), 1);
  EXPECT_EQ(Sample(samples, "customer_http_connections_refused_total"), 1);
  EXPECT_EQ(Sample(samples, "customer_kafka_produce_duration_seconds_count"), 2);
  EXPECT_EQ(Sample(samples, "customer_kafka_produce_failures_total"), 1);
  EXPECT_EQ(Sample(samples, "customer_wallet_conflicts_total", {{"result", "retried"}}), 2);
  EXPECT_EQ(Sample(samples, "customer_wallet_conflicts_total", {{"result", "gave_up"}}), 1);
  EXPECT_EQ(Sample(samples, "customer_background_writes_pending"), 1);
  EXPECT_EQ(Sample(samples, "customer_background_writes_failed_total"), 1);
}

}  // namespace
}  // namespace customer::core
