// The service as a whole, started as a child process against the local stack.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <boost/asio.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "broker/kafka_admin.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace customer {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Builds a full set of settings for one child process. Each call picks new listener ports and a
// new database name, so separate runs do not share data. The peers point at port 1 of the
// loopback, and the tests that wait for a complete startup therefore also show that startup does
// not need them.
std::map<std::string, std::string> ServiceEnv(const std::string& brokers, const std::string& topic,
                                              const std::string& mongo_port) {
  return {
      {"PATH", "/usr/bin:/bin"},
      {"HTTP_HOST", "127.0.0.1"},
      {"HTTP_PORT", std::to_string(testing::FreePort())},
      {"GRPC_HOST", "127.0.0.1"},
      {"GRPC_PORT", std::to_string(testing::FreePort())},
      {"ADMIN_HOST", "127.0.0.1"},
      {"ADMIN_PORT", std::to_string(testing::FreePort())},
      {"AUTH_MICROSERVICE_USER_URL", "http://127.0.0.1:1/user"},
      {"VELTRIN_MICROSERVICE_TARIFF_URL", "http://127.0.0.1:1/tariff"},
      {"CURRENCY_MICROSERVICE_TRANSLATE_URL", "http://127.0.0.1:1/change"},
      {"DISCOUNT_MICROSERVICE_GRPC_HOST", "127.0.0.1:1"},
      {"PAYMENT_MICROSERVICE_GRPC_HOST", "127.0.0.1:1"},
      {"VERIFICATION_MICROSERVICE_USER_URL", "http://127.0.0.1:1/verification"},
      {"TEMPLATEGEN_MICROSERVICE_URL", "http://127.0.0.1:1/generate"},
      {"JWT_PUBLIC_KEY", "not a key"},
      {"JWT_ISSUER", "issuer"},
      {"JWT_AUDIENCE", "audience"},
      {"KAFKA_TOPIC_TARIFF", topic},
      {"KAFKA_BROKERS", brokers},
      {"MONGO_HOST", testing::TestMongoHost()},
      {"MONGO_PORT", mongo_port},
      {"MONGO_USER", ""},
      {"MONGO_PASSWORD", ""},
      {"MONGO_AUTH", "admin"},
      {"MONGO_DB_NAME", testing::UniqueName("process")},
  };
}

// Forms a unique path only; nothing is created on disk here.
std::filesystem::path WorkDir() {
  return std::filesystem::temp_directory_path() / testing::UniqueName("customer_process");
}

class ProcessTest : public ::testing::Test {
 protected:
  // Each call yields a different topic, database and set of ports, so a test that needs the same
  // ones twice must keep the returned map.
  std::map<std::string, std::string> Env() {
    return ServiceEnv(testing::TestKafkaBrokers(), testing::UniqueName("tariffs"),
                      testing::TestMongoPort());
  }
};

TEST_F(ProcessTest, TerminationSignalShutsDownGracefully) {
  for (int signo : {SIGTERM, SIGINT}) {
    ChildProcess service(CUSTOMER_SERVICE_BINARY, {}, Env(), WorkDir());
    // The signal must wait for this line: sent before the service has its handlers in place, it
    // would end the process by the default action and no graceful shutdown would be seen.
    ASSERT_TRUE(service.WaitForOutput("waiting for a termination signal", 60s))
        << service.Stdout() << service.Stderr();
    service.Signal(signo);
    auto status = service.WaitExit(20s);
    // An empty status means no exit was seen within the wait, so it has to be ruled out before the
    // value is read.
    ASSERT_TRUE(status.has_value()) << service.Stderr();
    EXPECT_EQ(*status, 0) << service.Stderr();
    EXPECT_NE(service.Stderr().find("shutting down app gracefully"), std::string::npos);
    EXPECT_NE(service.Stdout().find("env configuration: \n {"), std::string::npos);
  }
}

// The signals follow one another without a pause, so the later ones can arrive while the first is
// still being handled. They must neither kill the process nor start a second shutdown.
TEST_F(ProcessTest, RepeatedSignalsDuringShutdownAreAbsorbed) {
  ChildProcess service(CUSTOMER_SERVICE_BINARY, {}, Env(), WorkDir());
  ASSERT_TRUE(service.WaitForOutput("waiting for a termination signal", 60s)) << service.Stderr();
  service.Signal(SIGTERM);
  service.Signal(SIGINT);
  service.Signal(SIGINT);
  auto status = service.WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  // Ended by its own hand (not by a signal) after a complete shutdown.
  EXPECT_EQ(*status, 0) << service.Stderr();
  const auto err = service.Stderr();
  const auto first = err.find("shutting down app gracefully");
  ASSERT_NE(first, std::string::npos);
  // Searching again from just past the first hit proves that the shutdown was announced exactly
  // once.
  EXPECT_EQ(err.find("shutting down app gracefully", first + 1), std::string::npos);
}

// Pins the startup order: Kafka is checked first, and its failure ends the process with status 1
// before the database is tried.
TEST_F(ProcessTest, UnreachableBrokersEndStartupBeforeTheDatabase) {
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreePort());
  // The database address is dead too: any attempt on it would leave a line behind.
  ChildProcess service(CUSTOMER_SERVICE_BINARY, {},
                       ServiceEnv(dead, "tariffs", std::to_string(testing::FreePort())), WorkDir());
  auto status = service.WaitExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const auto err = service.Stderr();
  EXPECT_NE(err.find("failed to run app: %v"), std::string::npos) << err;
  EXPECT_NE(err.find("failed initialize kafka: failed to check is topic <tariffs> exist on "
                     "brokers <[\\\"" +
                     dead + "\\\"]>: "),
            std::string::npos)
      << err;
  // Two different messages are ruled out: the one logged for each failed attempt and the final one
  // after the timeout.
  EXPECT_EQ(err.find("failed to connect to db"), std::string::npos) << err;
  EXPECT_EQ(err.find("failed connection to db"), std::string::npos) << err;
}

// Kafka is reachable here, so startup gets past the topic check and fails at the database instead.
TEST_F(ProcessTest, UnreachableDatabaseEndsStartupAfterTheConnectTimeout) {
  const std::string dead_port = std::to_string(testing::FreePort());
  ChildProcess service(
      CUSTOMER_SERVICE_BINARY, {},
      ServiceEnv(testing::TestKafkaBrokers(), testing::UniqueName("tariffs"), dead_port),
      WorkDir());
  auto status = service.WaitExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const auto err = service.Stderr();
  const std::string url = "mongodb://" + testing::TestMongoHost() + ":" + dead_port;
  EXPECT_NE(err.find("failed connection to db: db connection <" + url +
                     "> failed after 10000000000 timeout"),
            std::string::npos)
      << err;
  // Each failed attempt leaves one plain line; attempts are a second apart.
  std::size_t attempts = 0;
  // Each search resumes one character after the last hit, so every occurrence is counted once.
  // With hits at 0 and 90 the searches start at 0, 1 and 91, and the loop ends with attempts at 2.
  for (auto at = err.find("failed to connect to db <" + url + ">: "); at != std::string::npos;
       at = err.find("failed to connect to db <" + url + ">: ", at + 1)) {
    ++attempts;
  }
  // The range leaves room for attempts that take time themselves on a slow machine, yet still
  // shows that the service retried and did not retry without pause.
  EXPECT_GE(attempts, 5u) << err;
  EXPECT_LE(attempts, 10u) << err;
}

TEST_F(ProcessTest, OccupiedListenerPortEndsStartup) {
  struct Case {
    const char* variable;
    const char* message;
  };
  for (const Case& c :
       {Case{"HTTP_PORT", "http listen error: "}, Case{"ADMIN_PORT", "admin listen error: "}}) {
    SCOPED_TRACE(c.variable);
    // A new map for each case keeps the port override of the previous case from leaking into this
    // one.
    auto env = Env();
    // Hold the port for the whole case so the service cannot have it.
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port, and this constructor opens, binds and listens at
    // once. The chosen number is then read back and given to the service.
    boost::asio::ip::tcp::acceptor holder(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    env[c.variable] = std::to_string(holder.local_endpoint().port());
    ChildProcess service(CUSTOMER_SERVICE_BINARY, {}, env, WorkDir());
    auto status = service.WaitExit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const auto err = service.Stderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("failed to run app: %v"), std::string::npos) << err;
  }
}

// Whoever reaches a plaintext gRPC port can report payments: beyond loopback that takes an
// explicit setting, which the refusal names.
TEST_F(ProcessTest, PlaintextGRPCBeyondLoopbackEndsStartupUnlessAllowed) {
  auto env = Env();
  // This address means all interfaces, so the listener would be reachable from beyond the
  // loopback.
  env["GRPC_HOST"] = "0.0.0.0";
  ChildProcess refused(CUSTOMER_SERVICE_BINARY, {}, env, WorkDir());
  auto status = refused.WaitExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(refused.Stderr().find("GRPC_ALLOW_PLAINTEXT=true"), std::string::npos)
      << refused.Stderr();

  // The same map is used again, so the setting is the only difference between the two runs. Its
  // ports can be reused because the first child has already exited.
  env["GRPC_ALLOW_PLAINTEXT"] = "true";
  ChildProcess allowed(CUSTOMER_SERVICE_BINARY, {}, env, WorkDir());
  ASSERT_TRUE(allowed.WaitForOutput("waiting for a termination signal", 60s)) << allowed.Stderr();
  allowed.Signal(SIGTERM);
  status = allowed.WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << allowed.Stderr();
}

TEST_F(ProcessTest, MissingRequiredVariableFailsBeforeAnythingStarts) {
  auto env = Env();
  // Removes the variable altogether, so the error must name both the settings path, Database then
  // User, and the variable itself.
  env.erase("MONGO_USER");
  ChildProcess service(CUSTOMER_SERVICE_BINARY, {}, env, WorkDir());
  auto status = service.WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const auto err = service.Stderr();
  EXPECT_NE(err.find("failed to init config: %v"), std::string::npos) << err;
  EXPECT_NE(err.find("parsing env error: Database: User: missing required value: MONGO_USER"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("load local env file error: "), std::string::npos);
  // The configuration dump that a normal start writes to standard output must not appear, since
  // loading failed before it.
  EXPECT_EQ(service.Stdout(), "");
}

// Partition count of a topic as the cluster reports it, read straight from the broker.
int PartitionCountOnce(const std::string& brokers, const std::string& topic) {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), errstr, sizeof errstr);
  // On success the handle takes ownership of conf, so conf is not destroyed separately. A producer
  // handle is enough to query metadata.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  const rd_kafka_metadata_t* md = nullptr;
  // Stays at -1 when the request fails or the topic is not listed, which PartitionCount takes as a
  // reason to ask again.
  int count = -1;
  // The 1 with a null topic requests metadata for all topics, waiting up to 10000 ms; the loop
  // then picks the wanted one by name.
  if (rd_kafka_metadata(rk, 1, nullptr, &md, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    for (int i = 0; i < md->topic_cnt; ++i) {
      if (topic == md->topics[i].topic) count = md->topics[i].partition_cnt;
    }
    // The topic names live inside this block, so it is freed only after the loop has finished with
    // them.
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_destroy(rk);
  return count;
}

// A topic just created reaches the metadata of every broker a little later, and a loaded
// machine stretches that; ask until the topic shows up rather than reading one early answer.
int PartitionCount(const std::string& brokers, const std::string& topic) {
  // If the topic never shows up within 20 seconds, this -1 is returned and the caller's comparison
  // fails. That is why the result of the wait itself can be ignored.
  int count = -1;
  (void)testing::WaitFor(
      [&] {
        count = PartitionCountOnce(brokers, topic);
        return count >= 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200));
  return count;
}

// Creates the topic through the library directly, so that the test does not depend on the code it
// checks. The return type is void because the ASSERT macros leave the function with a bare return.
void CreateTopicWithPartitions(const std::string& brokers, const std::string& topic, int n) {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), errstr, sizeof errstr);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), n, 1, errstr, sizeof errstr);
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  // The call only starts the request; its outcome arrives later as an event on q. The poll waits
  // up to 20000 ms for it and gives null on timeout.
  rd_kafka_CreateTopics(rk, &nt, 1, nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 20000);
  ASSERT_NE(ev, nullptr);
  size_t cnt = 0;
  const auto** res =
      rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &cnt);
  ASSERT_EQ(cnt, 1u);
  // The request as a whole can complete while a single topic is refused, so the topic's own error
  // is checked too.
  ASSERT_EQ(rd_kafka_topic_result_error(res[0]), RD_KAFKA_RESP_ERR_NO_ERROR);
  // The results in res belong to the event, so it is released after the last read, and the handle
  // goes last because the queue was made from it.
  rd_kafka_event_destroy(ev);
  rd_kafka_queue_destroy(q);
  rd_kafka_NewTopic_destroy(nt);
  rd_kafka_destroy(rk);
}

TEST(TopicSetUpTest, CreatesAMissingTopicAndLeavesAnExistingOneAlone) {
  const auto brokers = testing::TestKafkaBrokers();
  const auto missing = testing::UniqueName("tariffs_missing");
  const auto existing = testing::UniqueName("tariffs_existing");
  // Three partitions differ from the single one a newly created topic gets, so the count later
  // shows whether the existing topic was left as it was.
  CreateTopicWithPartitions(brokers, existing, 3);

  const auto ctx = core::Context::Background();
  ASSERT_TRUE(broker::Initialize(ctx, {brokers}, {missing, existing}));
  EXPECT_EQ(PartitionCount(brokers, missing), 1);
  EXPECT_EQ(PartitionCount(brokers, existing), 3);
  // Running it again changes nothing and reports nothing.
  ASSERT_TRUE(broker::Initialize(ctx, {brokers}, {missing}));
  EXPECT_EQ(PartitionCount(brokers, missing), 1);
}

TEST(TopicSetUpTest, RefusedCreationIsReportedWithTopicAndBrokers) {
  const auto brokers = testing::TestKafkaBrokers();
  // Kafka refuses topic names with characters outside [a-zA-Z0-9._-].
  auto status = broker::Initialize(core::Context::Background(), {brokers}, {"bad/topic"});
  ASSERT_FALSE(status);
  // Taken straight from the returned status, the text has plain quotes around the broker, unlike
  // the escaped form in the process log. Matching only the start leaves the broker's own reason
  // open.
  EXPECT_TRUE(status.error().Text().starts_with(
      "failed to create topic <bad/topic> on brokers <[\"" + brokers + "\"]>: "))
      << status.error().Text();
}

}  // namespace
}  // namespace customer
