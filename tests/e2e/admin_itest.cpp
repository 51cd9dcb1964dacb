// The operator listener: probes on a port of their own, without the API's token check.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/server.h"
#include "broker/kafka_client.h"
#include "storage/mongo.h"
#include "support/metrics_text.h"
#include "support/mongo_fixture.h"
#include "support/service_stack.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace customer {
namespace {

using testing::Answer;
using testing::CallPort;
using testing::ServiceStack;

// Admin is given only a path, so none of these requests carries a token. Status 200 from both
// probes therefore shows that the operator port asks for none.
TEST(AdminListener, ProbesAnswerWithoutTokenWhileTheStackIsUp) {
  ServiceStack stack;
  const Answer health = stack.Admin("/healthz");
  EXPECT_EQ(health.status, 200) << health.raw;

  // The body is compared as parsed JSON, so spacing in the reply does not matter, but an extra or
  // missing key fails the test.
  const Answer ready = stack.Admin("/readyz");
  EXPECT_EQ(ready.status, 200) << ready.raw;
  EXPECT_EQ(ready.body, boost::json::parse(R"({"status":"ready"})")) << ready.raw;

  // An unknown path gives 404, while a known path with the wrong method gives 405, so the two
  // mistakes stay distinguishable.
  EXPECT_EQ(stack.Admin("/metrics-not-here").status, 404);
  EXPECT_EQ(stack.Admin("/metrics").status, 200);
  EXPECT_EQ(CallPort(stack.AdminPort(), "POST", "/readyz", {}, std::nullopt, {}).status, 405);
  // The probes are not part of the API: the REST port does not serve them.
  EXPECT_NE(stack.Call("GET", "/healthz").status, 200);
}

// A connection that is opened and then only held, so it counts against the connection cap.
class HeldConnection {
 public:
  // Opens the socket in the initializer list and connects it over loopback. No bytes are ever
  // sent. A TCP connect can return before the service has accepted the connection, so tests poll
  // the gauge afterwards instead of reading it once.
  explicit HeldConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The descriptor is tested first, so connect is never called on a failed socket.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot connect to the service");
    }
  }
  // Closing the descriptor ends the connection, and that is how a test gives the slot back.
  ~HeldConnection() { ::close(fd_); }
  // A copy would close the same descriptor twice. Deleting the copies also leaves the class
  // without a move, which is why the test keeps these objects behind unique_ptr in its vector.
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

 private:
  int fd_;
};

// Throws on any status but 200, so a failed scrape cannot be mistaken for a metric that is merely
// absent. The parser gets the raw reply text because the exposition is not JSON.
testing::Samples Scrape(const ServiceStack& stack) {
  const Answer answer = stack.Admin("/metrics");
  if (answer.status != 200) throw std::runtime_error("metrics answered " + answer.raw);
  return testing::ParseSamples(answer.raw);
}

// Polls the exposition until `done` holds for it (connections are counted as the service sees
// them open and close, a moment after the client does); gives the last one either way.
testing::Samples ScrapeUntil(const ServiceStack& stack,
                             const std::function<bool(const testing::Samples&)>& done) {
  // Declared outside the polling lambda and filled by reference, so the last scrape survives the
  // wait. The result of WaitFor is dropped, so callers must assert on the returned samples: a
  // timeout shows up there with the actual values.
  testing::Samples samples;
  (void)testing::WaitFor(
      [&] {
        samples = Scrape(stack);
        return done(samples);
      },
      std::chrono::seconds(5), std::chrono::milliseconds(20));
  return samples;
}

// Counters add up over the life of the stack, so the exact numbers below hold only while the
// traffic stays as written. Adding a request here means adjusting the matching expectation. The
// order is traffic, wait for idle, check the counts, then fill the connection cap.
TEST(AdminMetrics, CountsWhatTheServiceServedByRouteStatusPeerAndConnection) {
  // Being static constexpr, the cap can be read inside the lambdas further down that capture
  // nothing.
  static constexpr int kCap = 4;
  ServiceStack stack(
      ServiceStack::Options{.users = 2, .env = {{"HTTP_MAX_CONNECTIONS", std::to_string(kCap)}}});
  const std::string token = stack.Token("user-00");
  const std::string manager = stack.Token("manager", true);

  ASSERT_EQ(stack.Call("POST", "/account", token).status, 200);
  // Three rounds of three requests each, which gives the counts of 3 checked later. The loop index
  // is a single digit, so every generated user id has 24 hex digits, ending in 0, 1 and 2.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(stack.Call("GET", "/currencies").status, 200);
    // A different user id and a different unknown path each time: neither may become a label.
    EXPECT_EQ(
        stack.Call("GET", fmt::format("/account/6560f1a2b3c4d5e6f7a8c00{}", i), manager).status,
        404);
    // The API port answers an unknown path with 400, unlike the operator port, which answers 404.
    EXPECT_EQ(stack.Call("GET", fmt::format("/no/such/page/{}", i)).status, 400);
  }
  ASSERT_EQ(stack.Call("GET", "/account").status, 403);  // no token
  const Answer link = stack.Call("POST", "/wallet", token,
                                 R"({"type":"qiwi","currency":"RUB","amount":25000,
                                     "phoneNumber":"+79001234567"})");
  ASSERT_EQ(link.status, 200) << link.raw;
  const auto report = stack.ReportPayment("success");
  ASSERT_EQ(report.at("deliveries").at(0).at("status"), "OK") << boost::json::serialize(report);

  // Waits until no connection is open and no background write is pending, so the counters are read
  // at rest. Sample yields an optional, and an empty optional never equals 0, so a missing gauge
  // keeps the poll going instead of passing as idle.
  auto samples = ScrapeUntil(stack, [](const testing::Samples& s) {
    return testing::Sample(s, "customer_http_connections_open") == 0 &&
           testing::Sample(s, "customer_background_writes_pending") == 0;
  });
  // Captures the samples by reference, so it reads whatever scrape was assigned last. An absent
  // series becomes 0, which makes a failure print a plain count.
  const auto requests = [&samples](const std::string& route, const std::string& status) {
    return testing::Sample(samples, "customer_http_requests_total",
                           {{"route", route}, {"status", status}})
        .value_or(0);
  };
  EXPECT_EQ(requests("AddAccount", "200"), 1);
  EXPECT_EQ(requests("GetCurrencies", "200"), 3);
  EXPECT_EQ(requests("GetDirectAccount", "404"), 3);
  // All three unknown paths fall under one route label, so made-up paths cannot grow the number of
  // series.
  EXPECT_EQ(requests("unmatched", "400"), 3);
  EXPECT_EQ(requests("GetAccount", "403"), 1);
  EXPECT_EQ(requests("RequestMoney", "200"), 1);
  // Searches for the prefix shared by the three ids and the three paths, so one leaked value in
  // any label is enough to fail.
  for (const auto& [series, value] : samples) {
    EXPECT_EQ(series.find("6560f1a2b3c4d5e6f7a8c00"), std::string::npos) << series;
    EXPECT_EQ(series.find("/no/such/page"), std::string::npos) << series;
  }
  // Only the route is given as a label here, and the count equals the three GetCurrencies requests
  // of the loop.
  EXPECT_EQ(testing::Sample(samples, "customer_http_request_duration_seconds_count",
                            {{"route", "GetCurrencies"}}),
            3);
  // The payment link came from the gateway peer, the account's user from the auth peer, and
  // the gateway's report arrived over gRPC and left one history write behind, stored.
  EXPECT_EQ(testing::Sample(samples, "customer_peer_calls_total",
                            {{"peer", "payment"}, {"outcome", "ok"}}),
            1);
  // Only a lower bound, because the test does not pin how many calls the service makes to the auth
  // peer.
  EXPECT_GE(
      testing::Sample(samples, "customer_peer_calls_total", {{"peer", "auth"}, {"outcome", "ok"}})
          .value_or(0),
      1);
  EXPECT_EQ(testing::Sample(samples, "customer_grpc_calls_total",
                            {{"method", "OnSuccess"}, {"code", "OK"}}),
            1);
  // The comparison also fails if the series is absent, so the counter must be exposed even while
  // nothing has failed.
  EXPECT_EQ(testing::Sample(samples, "customer_background_writes_failed_total"), 0);

  // The build is named by exactly one series set to 1.
  std::vector<std::string> build;
  // The labels vary by build, so the series is found by its name prefix and collected, which lets
  // the test check the number of matches.
  for (const auto& [series, value] : samples) {
    if (series.starts_with("customer_build_info{")) {
      build.push_back(series);
      EXPECT_EQ(value, 1) << series;
    }
  }
  ASSERT_EQ(build.size(), 1u);
  // The commit label must be present and not empty, whereas the version label only has to be
  // present.
  EXPECT_NE(build[0].find(R"(commit=")"), std::string::npos) << build[0];
  EXPECT_EQ(build[0].find(R"(commit="")"), std::string::npos) << build[0];
  EXPECT_NE(build[0].find(R"(version=")"), std::string::npos) << build[0];

  // Fill the cap with held connections; the next one is turned away and counted.
  std::vector<std::unique_ptr<HeldConnection>> held;
  // The earlier wait brought the open count to 0, so four held connections make it exactly 4.
  // Scrapes use the operator port and must not count here, or neither 4 nor 0 could be observed.
  for (int i = 0; i < kCap; ++i) held.push_back(std::make_unique<HeldConnection>(stack.Port()));
  samples = ScrapeUntil(stack, [](const testing::Samples& s) {
    return testing::Sample(s, "customer_http_connections_open") == kCap;
  });
  // Stops the test if the cap is not full, since a further connection would then not be refused
  // and the checks below would mean nothing.
  ASSERT_EQ(testing::Sample(samples, "customer_http_connections_open"), kCap);
  // Baseline for the next step: with 0 refusals here, the 1 expected later comes from the single
  // extra connection.
  EXPECT_EQ(testing::Sample(samples, "customer_http_connections_refused_total"), 0);
  { HeldConnection refused(stack.Port()); }
  // The poll accepts one or more while the check below wants exactly 1, so counting a refusal
  // twice fails at once instead of running into the timeout.
  samples = ScrapeUntil(stack, [](const testing::Samples& s) {
    return testing::Sample(s, "customer_http_connections_refused_total") >= 1;
  });
  EXPECT_EQ(testing::Sample(samples, "customer_http_connections_refused_total"), 1);
  // Destroys every held connection and so closes its socket. The gauge must return from 4 to 0,
  // which also shows that the refused connection left nothing behind in it.
  held.clear();
  samples = ScrapeUntil(stack, [](const testing::Samples& s) {
    return testing::Sample(s, "customer_http_connections_open") == 0;
  });
  EXPECT_EQ(testing::Sample(samples, "customer_http_connections_open"), 0);
}

TEST(AdminListener, EmptyPortLeavesItOffAndTheServiceUp) {
  ServiceStack stack(ServiceStack::Options{.env = {{"ADMIN_PORT", ""}}});
  // With the listener off there is no answer to inspect, so the helper is expected to throw rather
  // than return an error status.
  EXPECT_ANY_THROW((void)stack.Admin("/healthz"));
  EXPECT_NE(stack.Stderr().find(R"("admin":"off")"), std::string::npos) << stack.Stderr();
}

// The books audit as wired into the service: its passes run at the interval set, and the
// operator listener answers the last pass and checks one account on demand.
TEST(AdminListener, BooksRouteReportsThePassesAndChecksOneAccount) {
  // A pass every 200 ms with no pause lets the wait below see a finished pass well inside its 30
  // seconds.
  ServiceStack stack(ServiceStack::Options{
      .users = 2,
      .prepare = {},
      .env = {{"BOOKS_AUDIT_INTERVAL_MS", "200"}, {"BOOKS_AUDIT_PAUSE_MS", "0"}},
      .money_seed = {},
      .instances = 1});
  const std::string user = "user-01";
  // The account has to exist first: the single check looks it up, and the wait below needs a pass
  // that counted at least one account.
  ASSERT_EQ(stack.Call("POST", "/account", stack.Token(user)).status, 200);

  const Answer one = stack.Admin("/books?userId=" + user);
  ASSERT_EQ(one.status, 200) << one.raw;
  EXPECT_EQ(one.body.as_object().at("userId").as_string(), user);
  EXPECT_FALSE(one.body.as_object().at("off").as_bool()) << one.raw;
  // A well-formed id without an account gives 404, while an empty one or one of 256 characters is
  // rejected as a bad request with 400.
  EXPECT_EQ(stack.Admin("/books?userId=nobody").status, 404);
  EXPECT_EQ(stack.Admin("/books?userId=").status, 400);
  EXPECT_EQ(stack.Admin("/books?userId=" + std::string(256, 'u')).status, 400);

  // Until a pass is reported, lastPass may not be an object, so its type is tested before its
  // fields are read. A pass that ran before the account was created can report 0 accounts, hence
  // the wait for at least 1.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        const Answer last = stack.Admin("/books");
        if (last.status != 200) return false;
        const auto& pass = last.body.as_object().at("lastPass");
        return pass.is_object() && pass.as_object().at("accountsChecked").to_number<int>() >= 1;
      },
      std::chrono::seconds(30)));
  const Answer last = stack.Admin("/books");
  EXPECT_EQ(last.body.as_object().at("lastPass").as_object().at("accountsOff").to_number<int>(), 0)
      << last.raw;
  const auto samples = Scrape(stack);
  EXPECT_GE(testing::Sample(samples, "customer_books_last_pass_accounts_checked").value_or(0), 1);
  EXPECT_EQ(testing::Sample(samples, "customer_books_last_pass_accounts_off"), 0.0);
}

// Runs an operator server inside the test process with the given checks, so a test can choose
// which parts fail without starting the whole stack.
struct RunningAdmin {
  std::shared_ptr<admin::AdminServer> server;
  std::thread thread;
  explicit RunningAdmin(std::vector<admin::ReadinessCheck> checks)
      : server(std::make_shared<admin::AdminServer>(
            std::make_shared<core::Logger>(core::Logger::Options{.sink = [](std::string_view) {}}),
            std::move(checks))) {
    // Port 0 lets the system pick a free port, which tests read back through Port(). Listening
    // happens before the thread starts, so a failure throws while there is no thread to join.
    if (!server->Listen("127.0.0.1", "0")) throw std::runtime_error("admin listen failed");
    // The thread holds its own shared_ptr to the server, so the object lives at least as long as
    // Run does.
    thread = std::thread([s = server] { s->Run(); });
  }
  // Stop comes before join, because join waits for Run to return. The join itself is required:
  // destroying a thread that is still joinable terminates the process.
  ~RunningAdmin() {
    (void)server->Stop(core::Context::Background());
    thread.join();
  }
};

// Connecting waits for a first answer, so a database that was never there cannot be had; one
// whose connection is gone stands in for a database lost after start-up.
storage::Database LostDatabase() {
  // Connects for real, disconnects, then returns the handle, so a later Ping on it fails. Any
  // failure on the way throws, which keeps a broken setup from passing as a lost database.
  auto db =
      storage::Connect(core::Context::Background(),
                       storage::ConnectDeps{.Configuration = {.Host = testing::TestMongoHost(),
                                                              .Port = testing::TestMongoPort(),
                                                              .Auth = "admin",
                                                              .DatabaseName = "readiness"},
                                            .Timeout = std::chrono::seconds(5)});
  if (!db) throw std::runtime_error(db.error().Text());
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  if (auto gone = db->Disconnect(ctx); !gone) throw std::runtime_error(gone.error().Text());
  return *db;
}

TEST(Readiness, NamesTheLostDatabaseAndKeepsTheHealthyParts) {
  const auto kafka = broker::KafkaClient::New({.brokers = {testing::TestKafkaBrokers()},
                                               .default_topic = "readiness",
                                               .consume_topics = {},
                                               .settings = {}});
  // Asserted because the value is dereferenced when the checks are built.
  ASSERT_TRUE(kafka.has_value());
  const auto down = LostDatabase();
  // Each check captures its client by value, so it does not depend on the local variables. The
  // names given here become the keys of the failing object in the reply.
  RunningAdmin admin({
      {"database", [down](const core::Context& ctx) { return down.Ping(ctx); }},
      {"kafka", [k = *kafka](const core::Context& ctx) { return k->Ping(ctx); }},
  });

  const Answer ready = CallPort(admin.server->Port(), "GET", "/readyz", {}, std::nullopt, {});
  EXPECT_EQ(ready.status, 503) << ready.raw;
  ASSERT_TRUE(ready.body.is_object()) << ready.raw;
  EXPECT_EQ(ready.body.at("status"), "not ready");
  const auto& failing = ready.body.at("failing").as_object();
  EXPECT_TRUE(failing.contains("database")) << ready.raw;
  EXPECT_FALSE(failing.contains("kafka")) << ready.raw;
  // Liveness does not depend on the parts.
  EXPECT_EQ(CallPort(admin.server->Port(), "GET", "/healthz", {}, std::nullopt, {}).status, 200);
}

// Calls CheckReadiness directly, without a listener, with two checks that succeed and two that
// fail.
TEST(Readiness, FollowsEachPart) {
  const auto& db = testing::SharedTestMongo();
  // Nothing is expected to listen on this port. The client must still be created, so the failure
  // appears in Ping and not at construction.
  const auto kafka_down = broker::KafkaClient::New({.brokers = {"127.0.0.1:1"},
                                                    .default_topic = "readiness",
                                                    .consume_topics = {},
                                                    .settings = {}});
  ASSERT_TRUE(kafka_down.has_value());
  const std::vector<admin::ReadinessCheck> checks = {
      {"database", [db](const core::Context& ctx) { return db.Ping(ctx); }},
      {"kafka", [k = *kafka_down](const core::Context& ctx) { return k->Ping(ctx); }},
      {"http", [](const core::Context&) -> core::Status { return {}; }},
      {"grpc",
       [](const core::Context&) -> core::Status {
         return core::Fail("listener is not bound", core::ErrInternalError);
       }},
  };
  const auto readiness = admin::CheckReadiness(checks, std::chrono::seconds(1));
  EXPECT_FALSE(readiness.Ready);
  std::vector<std::string> names;
  // Each failure carries the name of the check and a reason, and the reason must not be empty.
  for (const auto& [name, why] : readiness.Failing) {
    names.push_back(name);
    EXPECT_FALSE(why.empty()) << name;
  }
  // Compares order as well as content: the failures come in the order of the check list, kafka at
  // index 1 before grpc at index 3.
  EXPECT_EQ(names, (std::vector<std::string>{"kafka", "grpc"}));

  // Indexes 0 and 2 are database and http, the two checks that succeed, so the result must be
  // ready.
  const auto all_up = admin::CheckReadiness({checks[0], checks[2]}, std::chrono::seconds(1));
  EXPECT_TRUE(all_up.Ready);
  EXPECT_EQ(admin::ReadinessBody(all_up), R"({"status":"ready"})");
}

}  // namespace
}  // namespace customer
