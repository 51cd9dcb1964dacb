#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "broker/kafka_admin.h"
#include "broker/kafka_client.h"
#include "support/test_env.h"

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

// A broker that is down: the record stays queued, and close gives up within its budget,
// saying how many records were not delivered.
TEST(KafkaClientTest, CloseWithTheBrokerDownReportsUndeliveredRecordsWithinTheBudget) {
  // Nothing listens on port 1 of the loopback.
  auto client = KafkaClient::New({.brokers = {"127.0.0.1:1"}, .default_topic = "tariffs"});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  const auto produce = core::Context::WithTimeout(core::Context::Background(), 200ms);
  EXPECT_FALSE((*client)->Produce(produce, "", "never-delivered").has_value());

  constexpr auto kBudget = 1s;
  const auto started = std::chrono::steady_clock::now();
  const auto close = core::Context::WithTimeout(core::Context::Background(), kBudget);
  auto closed = (*client)->Close(close);
  const auto spent = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error().Text(), HasSubstr("1 records undelivered"));
  // The flush spends the caller's budget and no budget of its own (formerly a fixed 5 s).
  EXPECT_LT(spent, kBudget + 2s);
}

}  // namespace
}  // namespace customer::broker
