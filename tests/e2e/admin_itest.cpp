// The operator listener: probes on a port of their own, without the API's token check.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <thread>

#include "admin/server.h"
#include "broker/kafka_client.h"
#include "storage/mongo.h"
#include "support/mongo_fixture.h"
#include "support/service_stack.h"
#include "support/test_env.h"

namespace customer {
namespace {

using testing::Answer;
using testing::CallPort;
using testing::ServiceStack;

TEST(AdminListener, ProbesAnswerWithoutTokenWhileTheStackIsUp) {
  ServiceStack stack;
  const Answer health = stack.Admin("/healthz");
  EXPECT_EQ(health.status, 200) << health.raw;

  const Answer ready = stack.Admin("/readyz");
  EXPECT_EQ(ready.status, 200) << ready.raw;
  EXPECT_EQ(ready.body, boost::json::parse(R"({"status":"ready"})")) << ready.raw;

  EXPECT_EQ(stack.Admin("/metrics-not-here").status, 404);
  EXPECT_EQ(CallPort(stack.AdminPort(), "POST", "/readyz", {}, std::nullopt, {}).status, 405);
  // The probes are not part of the API: the REST port does not serve them.
  EXPECT_NE(stack.Call("GET", "/healthz").status, 200);
}

TEST(AdminListener, EmptyPortLeavesItOffAndTheServiceUp) {
  ServiceStack stack(ServiceStack::Options{.env = {{"ADMIN_PORT", ""}}});
  EXPECT_ANY_THROW((void)stack.Admin("/healthz"));
  EXPECT_NE(stack.Stderr().find(R"("admin":"off")"), std::string::npos) << stack.Stderr();
}

struct RunningAdmin {
  std::shared_ptr<admin::AdminServer> server;
  std::thread thread;
  explicit RunningAdmin(std::vector<admin::ReadinessCheck> checks)
      : server(std::make_shared<admin::AdminServer>(
            std::make_shared<core::Logger>(core::Logger::Options{.sink = [](std::string_view) {}}),
            std::move(checks))) {
    if (!server->Listen("127.0.0.1", "0")) throw std::runtime_error("admin listen failed");
    thread = std::thread([s = server] { s->Run(); });
  }
  ~RunningAdmin() {
    (void)server->Stop(core::Context::Background());
    thread.join();
  }
};

// Connecting waits for a first answer, so a database that was never there cannot be had; one
// whose connection is gone stands in for a database lost after start-up.
storage::Database LostDatabase() {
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
  ASSERT_TRUE(kafka.has_value());
  const auto down = LostDatabase();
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

TEST(Readiness, FollowsEachPart) {
  const auto& db = testing::SharedTestMongo();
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
  for (const auto& [name, why] : readiness.Failing) {
    names.push_back(name);
    EXPECT_FALSE(why.empty()) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"kafka", "grpc"}));

  const auto all_up = admin::CheckReadiness({checks[0], checks[2]}, std::chrono::seconds(1));
  EXPECT_TRUE(all_up.Ready);
  EXPECT_EQ(admin::ReadinessBody(all_up), R"({"status":"ready"})");
}

}  // namespace
}  // namespace customer
