/*
 * Reads whole topics from the start with a librdkafka consumer that assigns itself the partitions
 * instead of joining a group. Open configures the client, asks the cluster for the partitions of
 * each topic and assigns them all at their beginning; a failure at any step ends it with an error
 * and frees what was built. Afterwards the fetch methods poll that one client, whose position
 * moves on with each record, so successive calls continue where the last one ended.
 */
#include "broker/detail/topic_reader.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace customer::broker::detail {
namespace {

using namespace std::chrono_literals;

// The payload and headers point into the message, so they have to be copied out before this runs.
struct MessageDeleter {
  void operator()(rd_kafka_message_t* message) const noexcept { rd_kafka_message_destroy(message); }
};
using MessagePtr = std::unique_ptr<rd_kafka_message_t, MessageDeleter>;
struct PartitionListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* list) const noexcept {
    rd_kafka_topic_partition_list_destroy(list);
  }
};
using PartitionListPtr = std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionListDeleter>;
struct TopicDeleter {
  void operator()(rd_kafka_topic_t* topic) const noexcept { rd_kafka_topic_destroy(topic); }
};
using TopicPtr = std::unique_ptr<rd_kafka_topic_t, TopicDeleter>;

// Takes the smaller of the limit and the time the context has left, never below 0: a limit of 100
// ms with 30 ms left gives 30, and an overrun of 5 ms gives 0. A context without a deadline leaves
// the limit as it is.
int BoundedMs(const core::Context& ctx, std::chrono::milliseconds limit) {
  auto ms = limit;
  if (auto left = ctx.Remaining()) ms = std::min(ms, *left);
  return static_cast<int>(std::max<std::int64_t>(ms.count(), 0));
}

// Applies to each topic by itself, so opening three slow topics can take up to 30 seconds unless
// the context ends sooner.
constexpr auto kMetadataTimeout = 10s;

}  // namespace

core::Result<std::unique_ptr<TopicReader>> TopicReader::Open(
    const core::Context& ctx, const std::string& brokers, const std::vector<std::string>& topics,
    const std::map<std::string, std::string>& settings) {
  char errstr[512] = {0};
  ConfPtr conf(rd_kafka_conf_new());
  // librdkafka wants a group name even for partitions assigned by hand; a name of this reader
  // alone keeps it out of every shared group, and nothing is ever committed under it.
  static std::atomic<unsigned> readers{0};
  std::map<std::string, std::string> all = {
      {"bootstrap.servers", brokers},
      {"group.id",
       fmt::format("customer-tariff-reader-{}-{}-{}", ::getpid(),
                   std::chrono::steady_clock::now().time_since_epoch().count(), readers++)},
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      {"auto.offset.reset", "earliest"},
      {"enable.partition.eof", "false"},
      {"log_level", "3"},
  };
  // The caller's settings come last and replace a default of the same key, so a caller can also
  // override the group name or the start offset policy.
  for (const auto& [key, value] : settings) all[key] = value;
  for (const auto& [key, value] : all) {
    if (rd_kafka_conf_set(conf.get(), key.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      return core::Fail(errstr, core::ErrInternalError);
    }
  }
  rd_kafka_t* raw = rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr);
  if (raw == nullptr) return core::Fail(errstr, core::ErrInternalError);
  // The client owns the configuration from here on; on the failure path above, conf still owns it
  // and frees it.
  conf.release();
  KafkaPtr rk(raw);

  // The 1 is only the initial capacity; the list grows as partitions are added.
  PartitionListPtr assignment(rd_kafka_topic_partition_list_new(1));
  if (!assignment) return core::Fail("cannot allocate a partition list", core::ErrInternalError);
  for (const auto& name : topics) {
    TopicPtr topic(rd_kafka_topic_new(rk.get(), name.c_str(), nullptr));
    if (!topic) {
      return core::Fail(
          fmt::format("cannot open topic <{}>: {}", name, rd_kafka_err2str(rd_kafka_last_error())),
          core::ErrInternalError);
    }
    // Passing the topic handle with 0 asks about this topic alone, not the whole cluster.
    const rd_kafka_metadata_t* md_raw = nullptr;
    const auto err = rd_kafka_metadata(rk.get(), 0, topic.get(), &md_raw,
                                       BoundedMs(ctx, std::chrono::milliseconds(kMetadataTimeout)));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return core::Fail(
          fmt::format("cannot read the partitions of topic <{}>: {}", name, rd_kafka_err2str(err)),
          core::ErrInternalError);
    }
    MetadataPtr md(md_raw);
    // The request can succeed while the topic itself carries an error, such as an unknown name, so
    // both levels are checked before the partitions are used.
    if (md->topic_cnt != 1 || md->topics[0].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      const auto topic_err =
          md->topic_cnt == 1 ? md->topics[0].err : RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
      return core::Fail(fmt::format("cannot read the partitions of topic <{}>: {}", name,
                                    rd_kafka_err2str(topic_err)),
                        core::ErrInternalError);
    }
    for (int i = 0; i < md->topics[0].partition_cnt; ++i) {
      auto* entry = rd_kafka_topic_partition_list_add(assignment.get(), name.c_str(),
                                                      md->topics[0].partitions[i].id);
      entry->offset = RD_KAFKA_OFFSET_BEGINNING;
    }
  }
  // librdkafka copies the list, so the assignment may be freed when Open returns.
  if (const auto err = rd_kafka_assign(rk.get(), assignment.get());
      err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return core::Fail(fmt::format("cannot assign partitions: {}", rd_kafka_err2str(err)),
                      core::ErrInternalError);
  }
  return std::unique_ptr<TopicReader>(new TopicReader(std::move(rk)));
}

std::vector<std::string> TopicReader::Fetch(const core::Context& ctx, std::size_t limit) {
  std::vector<std::string> values;
  for (auto& [value, headers] : FetchWithHeaders(ctx, limit)) values.push_back(std::move(value));
  return values;
}

std::vector<std::pair<std::string, TopicReader::Headers>> TopicReader::FetchWithHeaders(
    const core::Context& ctx, std::size_t limit) {
  std::vector<std::pair<std::string, Headers>> records;
  // Wait in short rounds for the first record so an ending context is noticed promptly;
  // then take what is already here without waiting.
  while (records.size() < limit) {
    // Only the first record is waited for. With a limit of 10 and 3 records at hand, the fourth
    // poll returns nothing at once and the 3 are given back.
    const int wait = records.empty() ? BoundedMs(ctx, 100ms) : 0;
    // Checked only while nothing is held: records already taken from the client are returned even
    // if the context has ended, since a later call would not see them again.
    if (records.empty() && ctx.Done()) break;
    MessagePtr message(rd_kafka_consumer_poll(rk_.get(), wait));
    if (!message) {
      if (!records.empty()) break;
      continue;
    }
    if (message->err != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    auto& record = records.emplace_back();
    // A record without a payload still counts and gives an empty string, so the caller cannot tell
    // it from one with an empty payload.
    if (message->payload != nullptr) {
      record.first.assign(static_cast<const char*>(message->payload), message->len);
    }
    rd_kafka_headers_t* headers = nullptr;
    if (rd_kafka_message_headers(message.get(), &headers) == RD_KAFKA_RESP_ERR_NO_ERROR &&
        headers != nullptr) {
      const char* name = nullptr;
      const void* value = nullptr;
      std::size_t size = 0;
      // The index runs until librdkafka reports no header at that position. Repeated names are
      // kept, in their order.
      for (std::size_t i = 0;
           rd_kafka_header_get_all(headers, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR;
           ++i) {
        record.second.emplace_back(name, value == nullptr
                                             ? std::string()
                                             : std::string(static_cast<const char*>(value), size));
      }
    }
  }
  return records;
}

}  // namespace customer::broker::detail
