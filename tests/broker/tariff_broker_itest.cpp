/*
 * Drives the tariff producer against a real Kafka broker and checks what lands on the topic, what
 * is logged and what is counted. Tests that need a working topic get their own from
 * ClientOnFreshTopic, publish through a producer built on that client, and read back through the
 * same client, either decoded by ReadPrivileges or as raw records. Refused sends are covered by a
 * parameterised suite whose cases each build a client that cannot deliver. The last test compares
 * overlapping sends with their summed waiting time, so it depends on real time and on a broker
 * that answers promptly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <ostream>
#include <sstream>
#include <thread>

#include "broker/kafka_admin.h"
#include "broker/kafka_client.h"
#include "broker/tariff_producer.h"
#include "broker/tariff_transfer.h"
#include "support/child_process.h"
#include "support/locked_log.h"
#include "support/metrics_text.h"
#include "support/test_env.h"

namespace customer::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Splits the configured list at commas without trimming, so "a:1,b:2" gives two entries, while a
// space after a comma would stay in the second one. An empty list gives no brokers.
std::vector<std::string> Brokers() {
  std::vector<std::string> brokers;
  std::stringstream list(testing::TestKafkaBrokers());
  for (std::string broker; std::getline(list, broker, ',');) brokers.push_back(broker);
  return brokers;
}

// A fresh topic on the real broker and a client producing to and reading it.
std::shared_ptr<KafkaClient> ClientOnFreshTopic(std::map<std::string, std::string> settings = {}) {
  // The unique name keeps one test's records out of another's reads, which matters because the
  // tests count and index what they fetch.
  const auto topic = testing::UniqueName("tariffs");
  // The topic must exist before the client is used, because the broker does not create topics by
  // itself. Failures throw rather than assert, since gtest's fatal assertions only work in
  // functions returning void.
  const auto ready =
      Initialize(core::Context::WithTimeout(core::Context::Background(), 30s), Brokers(), {topic});
  if (!ready) throw std::runtime_error("cannot create topic: " + ready.error().Text());
  // The same topic is the default for producing and the one consumed, so a single client can both
  // publish and read back.
  auto client = KafkaClient::New({.brokers = Brokers(),
                                  .default_topic = topic,
                                  .consume_topics = {topic},
                                  .settings = std::move(settings)});
  if (!client) throw std::runtime_error(client.error().Text());
  return *client;
}

// The privileges of everything published so far, as a reader of the topic decodes them, read
// until `count` privileges came or 20 seconds passed.
std::vector<models::Privilege> ReadPrivileges(KafkaClient& client, std::size_t count) {
  // The result can hold fewer than `count` when time runs out, or more when the last batch brings
  // extra, so callers check the size before they index into it.
  std::vector<models::Privilege> all;
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), 20s);
  while (all.size() < count && !ctx.Done()) {
    auto values = client.Fetch(ctx, 100);
    // A failed fetch is retried until the deadline instead of ending the read, so a passing error
    // while the consumer starts up does not fail the test.
    if (!values) continue;
    for (const auto& value : *values) {
      TariffMessage message;
      // Skipping a record that does not decode would only show up later as a missing privilege, so
      // it stops the test here with its own message.
      if (!message.ParseFromString(value)) throw std::runtime_error("a record does not decode");
      auto privileges = PrivilegeArrayProtoToModel(message.privileges());
      all.insert(all.end(), privileges.begin(), privileges.end());
    }
  }
  return all;
}

// Builds a privilege with every field set and most of them derived from the id. ID, Name,
// Description and Price are filled although they do not travel, so a reader that returned them
// would break the comparisons. For "a" the service key is "svc-a" and the value "v-a".
models::Privilege P(std::string id, std::string type, std::uint64_t amount) {
  return models::Privilege{.ID = "stored-" + id,
                           .Name = "name of " + id,
                           .PrivilegeID = id,
                           .ServiceKey = "svc-" + id,
                           .Description = "about " + id,
                           .Amount = amount,
                           .Type = std::move(type),
                           .Value = "v-" + id,
                           .Price = 777};
}

// Sends two tariffs one after the other and expects their privileges as one list: four from the
// first and one from the second, in sending order. A successful send must log nothing.
TEST(TariffBrokerITest, PublishedTariffsReadBackWithTheirTypesMapped) {
  testing::LockedLog log;
  auto client = ClientOnFreshTopic();
  core::Metrics metrics;
  const auto producer = NewTariffProducer(log.Logger(), client, "", &metrics);
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), 30s);

  // "week" is not a known type, so "d" is expected back as "full", while the other three types
  // return unchanged.
  const models::Tariff first{.ID = "t1",
                             .Name = "first",
                             .Price = 100,
                             .Privileges = {P("a", "full", 1), P("b", "day", 30),
                                            P("c", "count", 100), P("d", "week", 7)}};
  const models::Tariff second{.ID = "t2", .Privileges = {P("e", "day", 2)}};
  ASSERT_TRUE(producer->Send(ctx, "u1", first).has_value());
  ASSERT_TRUE(producer->Send(ctx, "u2", second).has_value());

  const auto privileges = ReadPrivileges(*client, 5);
  ASSERT_EQ(privileges.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "full"}, {"b", "day"}, {"c", "count"}, {"d", "full"}, {"e", "day"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [id, type] = expected[i];
    // The expected Amount is copied from the actual value, so this comparison says nothing about
    // amounts; two of them are checked after the loop. The fields left out here must come back
    // empty or zero.
    EXPECT_EQ(privileges[i], (models::Privilege{.PrivilegeID = id,
                                                .ServiceKey = "svc-" + id,
                                                .Amount = privileges[i].Amount,
                                                .Type = type,
                                                .Value = "v-" + id}))
        << i;
  }
  EXPECT_EQ(privileges[1].Amount, 30u);
  EXPECT_EQ(privileges[2].Amount, 100u);
  EXPECT_TRUE(log.Lines().empty());
  const auto samples = testing::ParseSamples(metrics.Serialize());
  // Each Send adds one duration sample, so two sends give 2, and the failure counter stays at 0.
  EXPECT_EQ(testing::Sample(samples, "customer_kafka_produce_duration_seconds_count"), 2);
  EXPECT_EQ(testing::Sample(samples, "customer_kafka_produce_failures_total"), 0);
}

// Looks at the protobuf record itself rather than the decoded model, so a mapping mistake made the
// same way in both directions cannot hide. All four privileges of the tariff must sit in one
// record.
TEST(TariffBrokerITest, RawRecordsOnTheTopicCarryTheTypeNumbers) {
  testing::LockedLog log;
  auto client = ClientOnFreshTopic();
  const auto producer = NewTariffProducer(log.Logger(), client, "");
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), 30s);
  ASSERT_TRUE(producer
                  ->Send(ctx, "u1",
                         models::Tariff{.Privileges = {P("a", "full", 1), P("b", "day", 1),
                                                       P("c", "count", 1), P("d", "other", 1)}})
                  .has_value());
  std::vector<std::string> values;
  // A fetch may succeed with no records yet, so it is repeated until something arrives or the
  // context ends. Unlike ReadPrivileges, a fetch error fails the test at once.
  while (values.empty() && !ctx.Done()) {
    auto fetched = client->Fetch(ctx, 100);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().Text();
    values = *fetched;
  }
  ASSERT_EQ(values.size(), 1u);
  TariffMessage message;
  ASSERT_TRUE(message.ParseFromString(values[0]));
  EXPECT_EQ(message.userid(), "u1");
  ASSERT_EQ(message.privileges_size(), 4);
  EXPECT_EQ(message.privileges(0).type(), ::broker::Full);
  EXPECT_EQ(message.privileges(1).type(), ::broker::Day);
  EXPECT_EQ(message.privileges(2).type(), ::broker::Count);
  // "other" is not a known type and goes out as the number for Full.
  EXPECT_EQ(message.privileges(3).type(), ::broker::Full);
}

// One way for delivery to fail. The name becomes part of the gtest test name, so it has to be
// unique and made of letters, digits or underscores. The client is a factory and not a ready
// object, so nothing connects to Kafka until the case actually runs.
struct Refusal {
  const char* name;
  // The client whose records are never acknowledged, and a part of the error text.
  std::function<std::shared_ptr<KafkaClient>()> client;
  std::string cause;
};

// Test names and failure messages show the case by its name.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class TariffBrokerRefusalITest : public ::testing::TestWithParam<Refusal> {};

// Whatever the underlying cause, the caller must get an internal error with the producer's prefix
// followed by the client's text, one log message, and one counted failure.
TEST_P(TariffBrokerRefusalITest, ARefusedTariffIsTheProducersInternalError) {
  const auto& c = GetParam();
  testing::LockedLog log;
  core::Metrics metrics;
  const auto producer = NewTariffProducer(log.Logger(), c.client(), "", &metrics);
  // The 60 s limit is longer than both cases' message timeouts (20 s and 1 s), so the client gives
  // up on the record before the context does.
  const auto sent =
      producer->Send(core::Context::WithTimeout(core::Context::Background(), 60s), "u1",
                     models::Tariff{.ID = "t1", .Privileges = {P("a", "day", 1)}});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().IsType(core::ErrInternalError));
  EXPECT_TRUE(sent.error().Text().starts_with("failed to send tariff: ")) << sent.error().Text();
  EXPECT_NE(sent.error().Text().find(c.cause), std::string::npos) << sent.error().Text();
  EXPECT_EQ(
      std::ranges::count(log.Messages(), "failed to send tariff on <Send> of <TariffProducer>"), 1);
  const auto samples = testing::ParseSamples(metrics.Serialize());
  EXPECT_EQ(testing::Sample(samples, "customer_kafka_produce_failures_total"), 1);
  // A failed send is timed as well, so the duration count is 1 and not 0.
  EXPECT_EQ(testing::Sample(samples, "customer_kafka_produce_duration_seconds_count"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Brokers, TariffBrokerRefusalITest,
    ::testing::Values(
        // The broker creates no topics on its own, so it refuses records for a missing one.
        Refusal{"MissingTopic",
                [] {
                  // librdkafka waits for a new topic to appear in the metadata before it calls it
                  // unknown. Cutting that wait to 500 ms, far below the 20 s message timeout,
                  // makes the unknown topic the reported cause instead of an expired message. The
                  // expected text leaves out the first letter, so its case does not matter.
                  return *KafkaClient::New(
                      {.brokers = Brokers(),
                       .default_topic = testing::UniqueName("missing"),
                       .settings = {{"topic.metadata.propagation.max.ms", "500"},
                                    {"message.timeout.ms", "20000"}}});
                },
                "nknown topic"},
        Refusal{"UnreachableBroker",
                [] {
                  // No broker is expected on this local port, so the record waits in the client's
                  // queue until the 1 s message timeout expires, and that timeout is the error
                  // looked for.
                  return *KafkaClient::New(
                      {.brokers = {"127.0.0.1:" + std::to_string(testing::FreePort())},
                       .default_topic = "tariffs",
                       .settings = {{"message.timeout.ms", "1000"}}});
                },
                "timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

// Measures overlap by comparing the wall time of eight sends with the sum of their single
// durations. Sends in sequence would make the two about equal; sends in parallel make the sum
// several times larger.
TEST(TariffBrokerITest, ConcurrentSendsDoNotWaitForEachOther) {
  testing::LockedLog log;
  // Each record is held 50 ms before it goes, so sends made one after another would add up
  // to far more than the time to start the callers' threads.
  auto client = ClientOnFreshTopic({{"linger.ms", "50"}});
  const auto producer = NewTariffProducer(log.Logger(), client, "");
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), 60s);
  const models::Tariff tariff{.ID = "t", .Privileges = {P("a", "day", 1)}};
  // The first record pays for the connection and the topic's metadata.
  ASSERT_TRUE(producer->Send(ctx, "warm-up", tariff).has_value());

  constexpr int kSends = 8;
  std::vector<std::future<Clock::duration>> sends;
  const auto started = Clock::now();
  for (int i = 0; i < kSends; ++i) {
    // std::launch::async gives each send its own thread; the default policy could defer the work
    // until get() and run the sends in turn. Capturing by reference works because every future is
    // collected before the locals go away.
    sends.push_back(std::async(std::launch::async, [&] {
      const auto begin = Clock::now();
      const auto sent = producer->Send(ctx, "u1", tariff);
      // gtest evaluates the streamed text only when the check fails, so error() is not read on a
      // successful send.
      EXPECT_TRUE(sent.has_value()) << sent.error().Text();
      return Clock::now() - begin;
    }));
  }
  Clock::duration sum{};
  // get() waits for each send, so the total is taken only after the last one has finished.
  for (auto& send : sends) sum += send.get();
  const auto total = Clock::now() - started;
  // One after another, the total would be the sum of the waits for acknowledgement.
  EXPECT_LT(total * 2, sum) << "total " << std::chrono::duration<double>(total).count() << "s, sum "
                            << std::chrono::duration<double>(sum).count() << "s";
}

}  // namespace
}  // namespace customer::broker
