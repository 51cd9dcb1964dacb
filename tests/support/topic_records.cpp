/*
 * Reads a test topic back through a Kafka client of its own, so tests can check which records were
 * published and which act each one carries.
 */
#include "support/topic_records.h"

#include <stdexcept>

#include "broker/tariff_producer.h"
#include "core/context.h"
#include "support/test_env.h"

namespace customer::testing {

std::vector<broker::KafkaClient::Record> ReadTopic(const std::string& topic,
                                                   std::chrono::milliseconds quiet) {
  auto client = broker::KafkaClient::New(
      {.brokers = {TestKafkaBrokers()}, .default_topic = topic, .consume_topics = {topic}});
  if (!client) throw std::runtime_error(client.error().Text());
  std::vector<broker::KafkaClient::Record> all;
  using Clock = std::chrono::steady_clock;
  // Each batch restarts the quiet period: with 3 s, batches at 0 s and 2 s mean an end no earlier
  // than 5 s.
  for (auto last = Clock::now(); Clock::now() - last < quiet;) {
    auto records = (*client)->FetchRecords(
        core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(1)), 500);
    // A failed fetch counts as an empty one, so a lasting error ends in a short or empty result,
    // not an exception.
    if (!records || records->empty()) continue;
    last = Clock::now();
    all.insert(all.end(), std::make_move_iterator(records->begin()),
               std::make_move_iterator(records->end()));
  }
  return all;
}

std::string ActOf(const broker::KafkaClient::Record& record) {
  for (const auto& [name, value] : record.headers) {
    // The first matching header wins if the name occurs more than once.
    if (name == broker::kActHeader) return value;
  }
  return {};
}

}  // namespace customer::testing
