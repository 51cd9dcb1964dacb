#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/server.h"
#include "broker/kafka_admin.h"
#include "broker/kafka_client.h"
#include "core/metrics.h"
#include "support/metrics_text.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace customer::broker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::vector<std::string> Brokers() {
  std::vector<std::string> brokers;
  std::stringstream list(testing::TestKafkaBrokers());
  for (std::string broker; std::getline(list, broker, ',');) brokers.push_back(broker);
  return brokers;
}

struct ConsumerDeleter {
  void operator()(rd_kafka_t* rk) const noexcept {
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
  }
};

// The first record of `topic`, read from the beginning by a fresh consumer group.
std::optional<std::string> ReadFirstRecord(const std::string& topic) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::string group = testing::UniqueName("reader");
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"bootstrap.servers", testing::TestKafkaBrokers()},
           {"group.id", group},
           {"auto.offset.reset", "earliest"}}) {
    if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      ADD_FAILURE() << errstr;
      rd_kafka_conf_destroy(conf);
      return std::nullopt;
    }
  }
  rd_kafka_t* raw = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (raw == nullptr) {
    ADD_FAILURE() << errstr;
    rd_kafka_conf_destroy(conf);
    return std::nullopt;
  }
  std::unique_ptr<rd_kafka_t, ConsumerDeleter> consumer(raw);
  rd_kafka_poll_set_consumer(consumer.get());
  rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, topic.c_str(), RD_KAFKA_PARTITION_UA);
  const auto subscribed = rd_kafka_subscribe(consumer.get(), topics);
  rd_kafka_topic_partition_list_destroy(topics);
  if (subscribed != RD_KAFKA_RESP_ERR_NO_ERROR) {
    ADD_FAILURE() << rd_kafka_err2str(subscribed);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    rd_kafka_message_t* message = rd_kafka_consumer_poll(consumer.get(), 500);
    if (message == nullptr) continue;
    std::optional<std::string> value;
    if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      value.emplace(static_cast<const char*>(message->payload), message->len);
    }
    rd_kafka_message_destroy(message);
    if (value) return value;
  }
  return std::nullopt;
}

// Instances starting together look for the topic at the same moment, find it missing and all
// ask to create it: every one of them must start.
TEST(KafkaClientTest, InstancesCreatingTheSameTopicAtOnceAllSucceed) {
  constexpr int kInstances = 4;
  for (int round = 0; round < 3; ++round) {
    const std::string topic = testing::UniqueName("shared_tariffs");
    std::vector<std::future<core::Status>> starts;
    std::latch go(kInstances);
    for (int i = 0; i < kInstances; ++i) {
      starts.push_back(std::async(std::launch::async, [&] {
        go.arrive_and_wait();
        return Initialize(core::Context::WithTimeout(core::Context::Background(), 30s), Brokers(),
                          {topic});
      }));
    }
    for (auto& start : starts) {
      const auto started = start.get();
      EXPECT_TRUE(started.has_value()) << started.error().Text();
    }
  }
}

TEST(KafkaClientTest, ARecordProducedIsReadBack) {
  const std::string topic = testing::UniqueName("tariffs");
  const auto setup = core::Context::WithTimeout(core::Context::Background(), 30s);
  ASSERT_TRUE(Initialize(setup, Brokers(), {topic}).has_value());
  auto client = KafkaClient::New({.brokers = Brokers(), .default_topic = topic});
  ASSERT_TRUE(client.has_value()) << client.error().Text();

  const auto produce = core::Context::WithTimeout(core::Context::Background(), 30s);
  auto produced = (*client)->Produce(produce, "", "tariff-record-1");
  ASSERT_TRUE(produced.has_value()) << produced.error().Text();
  EXPECT_EQ(ReadFirstRecord(topic), "tariff-record-1");

  const auto close = core::Context::WithTimeout(core::Context::Background(), 5s);
  EXPECT_TRUE((*client)->Close(close).has_value());
  auto after = (*client)->Produce(produce, "", "late");
  EXPECT_FALSE(after.has_value());
}

// A broker that is down: close gives up on the queued record within its budget, says how
// many records were not delivered, and the producer still waiting learns it at once.
TEST(KafkaClientTest, CloseWithTheBrokerDownReportsUndeliveredRecordsWithinTheBudget) {
  // Nothing listens on port 1 of the loopback.
  auto client = KafkaClient::New({.brokers = {"127.0.0.1:1"}, .default_topic = "tariffs"});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto waiting = std::async(std::launch::async, [&] {
    return (*client)->Produce(core::Context::WithTimeout(core::Context::Background(), 30s), "",
                              "never-delivered");
  });
  ASSERT_TRUE(testing::WaitFor([&] { return (*client)->Queued() == 1; }, 10s));

  constexpr auto kBudget = 1s;
  const auto started = std::chrono::steady_clock::now();
  const auto close = core::Context::WithTimeout(core::Context::Background(), kBudget);
  auto closed = (*client)->Close(close);
  const auto spent = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error().Text(), HasSubstr("1 records undelivered"));
  // The flush spends the caller's budget and no budget of its own (formerly a fixed 5 s).
  EXPECT_LT(spent, kBudget + 2s);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
}

// A producer whose context ends before the broker answers is told the record failed; the
// record must then be gone from the queue, or it would be delivered once a broker answers,
// after its caller was told otherwise.
TEST(KafkaClientTest, ARecordGivenUpOnIsDroppedNotLeftQueued) {
  auto client = KafkaClient::New({.brokers = {"127.0.0.1:1"}, .default_topic = "tariffs"});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  const auto produce = core::Context::WithTimeout(core::Context::Background(), 200ms);
  const auto produced = (*client)->Produce(produce, "", "given-up");
  ASSERT_FALSE(produced.has_value());
  EXPECT_THAT(produced.error().Text(), HasSubstr("urged"));
  // Nothing is left to deliver: the close has nothing to wait for.
  auto closed = (*client)->Close(core::Context::WithTimeout(core::Context::Background(), 1s));
  EXPECT_TRUE(closed.has_value()) << closed.error().Text();
}

// A fatal error of the idempotent producer ends every later publication on it. The client
// reports it (readiness, a metric), replaces the producer, and publishes again without a
// restart.
TEST(KafkaClientTest, AFatalProducerErrorTurnsReadinessFalseAndThePublicationResumes) {
  const std::string topic = testing::UniqueName("tariffs");
  const auto setup = core::Context::WithTimeout(core::Context::Background(), 30s);
  ASSERT_TRUE(Initialize(setup, Brokers(), {topic}).has_value());
  core::Metrics metrics;
  auto client = KafkaClient::New(
      {.brokers = Brokers(), .default_topic = topic, .metrics = &metrics, .fatal_hold = 2s});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  const std::vector<admin::ReadinessCheck> checks{
      {"kafka", [&](const core::Context& ctx) { return (*client)->Ping(ctx); }}};
  const auto produce = [&](const std::string& value) {
    return (*client)->Produce(core::Context::WithTimeout(core::Context::Background(), 30s), "",
                              value);
  };
  ASSERT_TRUE(produce("before").has_value());
  ASSERT_TRUE(admin::CheckReadiness(checks, 5s).Ready);

  ASSERT_TRUE((*client)->RaiseFatalErrorForTest("raised by the test").has_value());
  ASSERT_TRUE(testing::WaitFor([&] { return !admin::CheckReadiness(checks, 5s).Ready; }, 10s));
  EXPECT_THAT(admin::CheckReadiness(checks, 5s).Failing.at(0).second,
              HasSubstr("raised by the test"));
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return testing::Sample(testing::ParseSamples(metrics.Serialize()),
                               "customer_kafka_producer_fatal_errors_total") == 1.0;
      },
      10s));
  EXPECT_EQ((*client)->FatalErrors(), 1);

  // The new producer publishes at once, and readiness returns after the hold.
  auto after = produce("after");
  EXPECT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_TRUE(testing::WaitFor([&] { return admin::CheckReadiness(checks, 5s).Ready; }, 15s));
  EXPECT_TRUE(
      (*client)->Close(core::Context::WithTimeout(core::Context::Background(), 5s)).has_value());
}

// Records still queued on the producer that failed are answered as not delivered at once,
// not held until their delivery timeout (the library fails them with the fatal error; the
// replacement purges whatever it left).
TEST(KafkaClientTest, RecordsWaitingOnAFailedProducerAreReportedFailedAtOnce) {
  // Nothing listens on port 1 of the loopback: the record stays queued.
  auto client = KafkaClient::New(
      {.brokers = {"127.0.0.1:1"}, .default_topic = "tariffs", .delivery_timeout = 60s});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto waiting = std::async(std::launch::async, [&] {
    return (*client)->Produce(core::Context::WithTimeout(core::Context::Background(), 60s), "",
                              "stranded");
  });
  ASSERT_TRUE(testing::WaitFor([&] { return (*client)->Queued() == 1; }, 10s));
  ASSERT_TRUE((*client)->RaiseFatalErrorForTest("raised by the test").has_value());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_EQ((*client)->Queued(), 0);
  EXPECT_EQ((*client)->FatalErrors(), 1);
}

}  // namespace
}  // namespace customer::broker
