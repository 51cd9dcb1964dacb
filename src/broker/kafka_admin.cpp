/*
 * Makes sure the needed topics exist before the program uses them. Initialize opens one client for
 * all topics, asks TopicExists about each and calls CreateTopic for those absent. Waiting is
 * bounded both by fixed limits and by the context, which TopicExists checks before each request. A
 * failure with one topic does not keep the others from being tried.
 */
#include "broker/kafka_admin.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "broker/detail/rdkafka_handles.h"
#include "core/format.h"

namespace customer::broker {
namespace {

using namespace std::chrono_literals;

// How long the topic listing may wait for an unreachable cluster before start-up gives up.
constexpr auto kListTimeout = 10s;
// Counts for each topic separately, since every CreateTopic call starts afresh.
constexpr auto kCreateTimeout = 15s;

// Builds the comma-separated form that bootstrap.servers expects: "a:1" and "b:2" become
// "a:1,b:2".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back(',');
    out += item;
  }
  return out;
}

// The smaller of `limit` and what is left of the context, in whole milliseconds (at least 1).
int BoundedMs(const core::Context& ctx, std::chrono::milliseconds limit) {
  // With a limit of 1000 ms and 250 ms left the result is 250; with nothing left it is 1.
  auto ms = limit;
  if (auto left = ctx.Remaining()) ms = std::min(ms, *left);
  return static_cast<int>(std::max<std::int64_t>(ms.count(), 1));
}

}  // namespace

struct Kafka::Impl {
  detail::KafkaPtr rk;
};

Kafka::Kafka(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which only this file
// has.
Kafka::~Kafka() = default;

// Success does not mean that a broker answered: librdkafka connects in the background, so an
// unreachable cluster shows only in later calls. A producer client is enough, as admin requests
// work on either kind.
core::Result<std::unique_ptr<Kafka>> Kafka::New(const std::vector<std::string>& brokers) {
  char errstr[512] = {0};
  detail::ConfPtr conf(rd_kafka_conf_new());
  if (rd_kafka_conf_set(conf.get(), "bootstrap.servers", Join(brokers).c_str(), errstr,
                        sizeof errstr) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf.get(), "log_level", "3", errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    return core::Fail(errstr, core::ErrInternalError);
  }
  // rd_kafka_new takes the configuration over only when it succeeds.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr);
  if (rk == nullptr) return core::Fail(errstr, core::ErrInternalError);
  conf.release();
  auto impl = std::make_unique<Impl>();
  impl->rk.reset(rk);
  auto kafka = std::unique_ptr<Kafka>(new Kafka(std::move(impl)));
  kafka->brokers_ = brokers;
  return kafka;
}

// Fetches the full topic list and looks for an exact name. Any successful answer is final, whether
// the topic is in it or not; only failed requests are repeated.
core::Result<bool> Kafka::TopicExists(const core::Context& ctx, const std::string& topic) {
  const auto until = std::chrono::steady_clock::now() + kListTimeout;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR__TIMED_OUT;
  // Ask in short rounds so a signal during start-up is noticed promptly.
  while (true) {
    if (auto done = ctx.Err()) return core::Fail(*done, core::ErrInternalError);
    const rd_kafka_metadata_t* raw = nullptr;
    err = rd_kafka_metadata(impl_->rk.get(), 1, nullptr, &raw, BoundedMs(ctx, 1000ms));
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      detail::MetadataPtr md(raw);
      for (int i = 0; i < md->topic_cnt; ++i) {
        if (md->topics[i].topic != nullptr && topic == md->topics[i].topic) return true;
      }
      return false;
    }
    // The deadline is looked at after a failed round, so a round begun at 9.5 seconds may still
    // run its full second and end at 10.5.
    if (std::chrono::steady_clock::now() >= until) break;
  }
  return core::Fail(rd_kafka_err2str(err), core::ErrInternalError);
}

// Asks for one partition with a replication factor of 1, then waits for the reply on a queue of
// its own, so the asynchronous admin call behaves like a blocking one.
core::Status Kafka::CreateTopic(const core::Context& ctx, const std::string& topic) {
  char errstr[512] = {0};
  detail::NewTopicPtr new_topic(rd_kafka_NewTopic_new(topic.c_str(), 1, 1, errstr, sizeof errstr));
  if (!new_topic) return core::Fail(errstr, core::ErrInternalError);

  detail::AdminOptionsPtr options(
      rd_kafka_AdminOptions_new(impl_->rk.get(), RD_KAFKA_ADMIN_OP_CREATETOPICS));
  if (!options)
    return core::Fail("cannot create the admin request options", core::ErrInternalError);
  // The context is read once, here, and not watched during the wait below. It can only shorten the
  // timeout beforehand.
  const int timeout_ms = BoundedMs(ctx, kCreateTimeout);
  if (rd_kafka_AdminOptions_set_request_timeout(options.get(), timeout_ms, errstr, sizeof errstr) !=
          RD_KAFKA_RESP_ERR_NO_ERROR ||
      rd_kafka_AdminOptions_set_operation_timeout(options.get(), timeout_ms, errstr,
                                                  sizeof errstr) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return core::Fail(errstr, core::ErrInternalError);
  }

  detail::QueuePtr queue(rd_kafka_queue_new(impl_->rk.get()));
  if (!queue) return core::Fail("cannot create the admin reply queue", core::ErrInternalError);
  rd_kafka_NewTopic_t* topics[] = {new_topic.get()};
  rd_kafka_CreateTopics(impl_->rk.get(), topics, 1, options.get(), queue.get());

  // The admin request reports back on the queue within its own timeout; the margin covers
  // the local bookkeeping after that.
  detail::EventPtr event(rd_kafka_queue_poll(queue.get(), timeout_ms + 5000));
  // With the full 15 seconds the poll lasts up to 20 before it comes back empty; with 2 seconds
  // left in the context, up to 7.
  if (!event) return core::Fail("create topics request timed out", core::ErrInternalError);
  // This error concerns the request as a whole; the outcome for the topic itself is in the results
  // further down.
  if (rd_kafka_event_error(event.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return core::Fail(rd_kafka_event_error_string(event.get()), core::ErrInternalError);
  }
  // The result and its topic entries belong to the event, so they are valid only while event
  // lives.
  const rd_kafka_CreateTopics_result_t* result = rd_kafka_event_CreateTopics_result(event.get());
  if (result == nullptr) return core::Fail("unexpected admin answer", core::ErrInternalError);
  size_t count = 0;
  const rd_kafka_topic_result_t** results = rd_kafka_CreateTopics_result_topics(result, &count);
  for (size_t i = 0; i < count; ++i) {
    // Another instance starting at the same time created it between our look and our request:
    // the topic is there, which is all that was wanted.
    if (rd_kafka_topic_result_error(results[i]) == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) continue;
    if (rd_kafka_topic_result_error(results[i]) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      const char* text = rd_kafka_topic_result_error_string(results[i]);
      return core::Fail(
          text != nullptr ? text : rd_kafka_err2str(rd_kafka_topic_result_error(results[i])),
          core::ErrInternalError);
    }
  }
  return {};
}

// Returns only the last failure: if the first and third of three topics fail, the second is still
// created and the third's error is reported. Running it again is harmless for topics that exist,
// and an empty topic list succeeds once the client is made.
core::Status Initialize(const core::Context& ctx, const std::vector<std::string>& brokers,
                        const std::vector<std::string>& topics) {
  auto kafka = Kafka::New(brokers);
  if (!kafka) return std::unexpected(kafka.error());
  std::optional<core::Error> last;
  const std::string quoted = core::QuoteList(brokers);
  for (const auto& topic : topics) {
    auto exists = (*kafka)->TopicExists(ctx, topic);
    // Without a clear answer no creation is attempted. Once the context has ended, the remaining
    // topics fail here at once.
    if (!exists) {
      last = core::Error::New(
          fmt::format("failed to check is topic <{}> exist on brokers <{}>", topic, quoted),
          exists.error(), core::ErrInternalError);
      continue;
    }
    if (*exists) continue;
    if (auto created = (*kafka)->CreateTopic(ctx, topic); !created) {
      last = core::Error::New(
          fmt::format("failed to create topic <{}> on brokers <{}>", topic, quoted),
          created.error(), core::ErrInternalError);
    }
  }
  if (last) return std::unexpected(*last);
  return {};
}

}  // namespace customer::broker
