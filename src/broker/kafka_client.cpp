#include "broker/kafka_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "broker/detail/rdkafka_handles.h"
#include "broker/detail/topic_reader.h"
#include "core/mutex.h"

namespace customer::broker {
namespace {

constexpr std::chrono::milliseconds kFlushWithoutDeadline{5000};

// One produce call waiting for its delivery report.
struct Delivery {
  core::Mutex mutex;
  std::condition_variable cv;
  bool done GUARDED_BY(mutex) = false;
  rd_kafka_resp_err_t err GUARDED_BY(mutex) = RD_KAFKA_RESP_ERR_NO_ERROR;
  rd_kafka_msg_status_t status GUARDED_BY(mutex) = RD_KAFKA_MSG_STATUS_NOT_PERSISTED;
  // The client's count of records awaiting their report; this record leaves it with its own.
  std::shared_ptr<std::atomic<int>> awaiting;
};

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* message, void*) {
  auto* holder = static_cast<std::shared_ptr<Delivery>*>(message->_private);
  if (holder == nullptr) return;
  {
    Delivery& delivery = **holder;
    core::MutexLock lock(delivery.mutex);
    delivery.done = true;
    delivery.err = message->err;
    delivery.status = rd_kafka_message_status(message);
  }
  if ((*holder)->awaiting) --*(*holder)->awaiting;
  (*holder)->cv.notify_all();
  delete holder;
}

}  // namespace

struct KafkaClient::Impl {
  detail::KafkaPtr rk;
  std::atomic<bool> closed{false};
  std::atomic<bool> stop_poller{false};
  std::thread poller;
  std::string brokers;
  // Records handed to the client whose delivery report has not come. The client's own queue
  // length cannot tell this: it also counts broker requests and events for the application.
  std::shared_ptr<std::atomic<int>> awaiting = std::make_shared<std::atomic<int>>(0);
  // One reader at a time: a fetch hands out each record once.
  core::Mutex reader_mutex;
  std::unique_ptr<detail::TopicReader> reader GUARDED_BY(reader_mutex);
};

KafkaClient::KafkaClient(Options options, std::unique_ptr<Impl> impl)
    : options_(std::move(options)), impl_(std::move(impl)) {}

KafkaClient::~KafkaClient() {
  impl_->stop_poller = true;
  if (impl_->poller.joinable()) impl_->poller.join();
}

core::Result<std::shared_ptr<KafkaClient>> KafkaClient::New(const Options& options) {
  char errstr[512] = {0};
  std::string brokers;
  for (const auto& b : options.brokers) brokers += (brokers.empty() ? "" : ",") + b;
  detail::ConfPtr conf(rd_kafka_conf_new());
  // Every record's fate is settled within the delivery timeout, in the queue or in flight, so
  // a producer waiting for it is never held longer.
  const std::string delivery_ms = std::to_string(options.delivery_timeout.count());
  const std::pair<const char*, const char*> settings[] = {
      {"bootstrap.servers", brokers.c_str()},
      {"acks", "all"},
      {"enable.idempotence", "true"},
      // Every producer waits for its record's acknowledgement, so a batching delay is paid
      // by each caller in full; records still batch while a request is in flight.
      {"linger.ms", "0"},
      {"log_level", "3"},
      {"message.timeout.ms", delivery_ms.c_str()},
      {"request.timeout.ms", delivery_ms.c_str()},
  };
  for (const auto& [key, value] : settings) {
    if (rd_kafka_conf_set(conf.get(), key, value, errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      return core::Fail(errstr, core::ErrInternalError);
    }
  }
  for (const auto& [key, value] : options.settings) {
    if (rd_kafka_conf_set(conf.get(), key.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      return core::Fail(errstr, core::ErrInternalError);
    }
  }
  rd_kafka_conf_set_dr_msg_cb(conf.get(), OnDelivery);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr);
  if (rk == nullptr) return core::Fail(errstr, core::ErrInternalError);
  conf.release();
  auto impl = std::make_unique<Impl>();
  impl->rk.reset(rk);
  impl->brokers = brokers;
  // Delivery reports arrive through polling; one thread serves every waiting producer call.
  impl->poller = std::thread([raw = impl.get()] {
    while (!raw->stop_poller) rd_kafka_poll(raw->rk.get(), 100);
  });
  return std::shared_ptr<KafkaClient>(new KafkaClient(options, std::move(impl)));
}

core::Status KafkaClient::Ping(const core::Context& ctx) {
  if (impl_->closed) return core::Fail("kafka client is closed", core::ErrInternalError);
  std::chrono::milliseconds wait{1000};
  if (auto left = ctx.Remaining()) {
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  }
  const rd_kafka_metadata_t* raw = nullptr;
  // Known topics only: the answer proves a broker is reachable without listing the cluster.
  const rd_kafka_resp_err_t err = rd_kafka_metadata(
      impl_->rk.get(), 0, nullptr, &raw, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return core::Fail(rd_kafka_err2str(err), core::ErrInternalError);
  }
  detail::MetadataPtr md(raw);
  if (md->broker_cnt == 0) return core::Fail("no broker known", core::ErrInternalError);
  return {};
}

core::Status KafkaClient::Produce(const core::Context& ctx, const std::string& topic,
                                  const std::string& value) {
  if (impl_->closed) return core::Fail("kafka client is closed", core::ErrInternalError);
  if (auto ended = ctx.Err()) return core::Fail(*ended, core::ErrInternalError);
  const std::string& target = topic.empty() ? options_.default_topic : topic;
  auto delivery = std::make_shared<Delivery>();
  delivery->awaiting = impl_->awaiting;
  auto* holder = new std::shared_ptr<Delivery>(delivery);
  ++*impl_->awaiting;
  const rd_kafka_resp_err_t err = rd_kafka_producev(
      impl_->rk.get(), RD_KAFKA_V_TOPIC(target.c_str()),
      RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(holder), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    --*impl_->awaiting;
    delete holder;
    return core::Fail(rd_kafka_err2str(err), core::ErrInternalError);
  }
  // Giving up on the record while it is still queued would leave it to be delivered later,
  // after this caller was told it failed. So a context that ends first drops what is queued
  // (this record and any other still waiting for a broker, whose producers learn it at once),
  // and the answer is always the record's own delivery report.
  core::MutexLock lock(delivery->mutex);
  bool purged = false;
  while (!delivery->done) {
    if (!purged && ctx.Err()) {
      purged = true;
      lock.Unlock();
      // It fails only on a handle that is no producer; the record's delivery timeout would
      // settle it all the same, so the wait below stays bounded either way.
      (void)rd_kafka_purge(impl_->rk.get(), RD_KAFKA_PURGE_F_QUEUE);
      lock.Lock();
      continue;
    }
    lock.WaitFor(delivery->cv, std::chrono::milliseconds(50));
  }
  if (delivery->err == RD_KAFKA_RESP_ERR_NO_ERROR) return {};
  if (delivery->status == RD_KAFKA_MSG_STATUS_POSSIBLY_PERSISTED) {
    return core::Fail(
        fmt::format("{} (the broker may hold the record)", rd_kafka_err2str(delivery->err)),
        core::ErrInternalError);
  }
  return core::Fail(rd_kafka_err2str(delivery->err), core::ErrInternalError);
}

core::Status KafkaClient::ProduceAll(const core::Context& ctx, const std::string& topic,
                                     const std::vector<Record>& records) {
  if (impl_->closed) return core::Fail("kafka client is closed", core::ErrInternalError);
  if (auto ended = ctx.Err()) return core::Fail(*ended, core::ErrInternalError);
  const std::string& target = topic.empty() ? options_.default_topic : topic;
  std::vector<std::shared_ptr<Delivery>> deliveries;
  deliveries.reserve(records.size());
  for (const auto& record : records) {
    rd_kafka_headers_t* headers = rd_kafka_headers_new(record.headers.size());
    for (const auto& [name, value] : record.headers) {
      if (rd_kafka_header_add(headers, name.data(), static_cast<ssize_t>(name.size()), value.data(),
                              static_cast<ssize_t>(value.size())) != RD_KAFKA_RESP_ERR_NO_ERROR) {
        rd_kafka_headers_destroy(headers);
        return core::Fail("cannot build the record's headers", core::ErrInternalError);
      }
    }
    auto delivery = std::make_shared<Delivery>();
    delivery->awaiting = impl_->awaiting;
    auto* holder = new std::shared_ptr<Delivery>(delivery);
    ++*impl_->awaiting;
    // On success the client owns the headers; on failure they stay ours.
    const rd_kafka_resp_err_t err = rd_kafka_producev(
        impl_->rk.get(), RD_KAFKA_V_TOPIC(target.c_str()),
        RD_KAFKA_V_VALUE(const_cast<char*>(record.value.data()), record.value.size()),
        RD_KAFKA_V_HEADERS(headers), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_OPAQUE(holder), RD_KAFKA_V_END);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      --*impl_->awaiting;
      rd_kafka_headers_destroy(headers);
      delete holder;
      return core::Fail(rd_kafka_err2str(err), core::ErrInternalError);
    }
    deliveries.push_back(std::move(delivery));
  }
  for (const auto& delivery : deliveries) {
    core::MutexLock lock(delivery->mutex);
    while (!delivery->done) {
      if (auto ended = ctx.Err()) {
        return core::Fail(fmt::format("no acknowledgement before the wait ended: {}", *ended),
                          core::ErrInternalError);
      }
      lock.WaitFor(delivery->cv, std::chrono::milliseconds(20));
    }
    if (delivery->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return core::Fail(rd_kafka_err2str(delivery->err), core::ErrInternalError);
    }
  }
  return {};
}

core::Result<std::vector<std::string>> KafkaClient::Fetch(const core::Context& ctx,
                                                          std::size_t limit) {
  auto records = FetchRecords(ctx, limit);
  if (!records) return core::Fail(records.error());
  std::vector<std::string> values;
  values.reserve(records->size());
  for (auto& record : *records) values.push_back(std::move(record.value));
  return values;
}

core::Result<std::vector<KafkaClient::Record>> KafkaClient::FetchRecords(const core::Context& ctx,
                                                                         std::size_t limit) {
  if (impl_->closed) return core::Fail("kafka client is closed", core::ErrInternalError);
  core::MutexLock lock(impl_->reader_mutex);
  if (!impl_->reader) {
    auto reader =
        detail::TopicReader::Open(ctx, impl_->brokers, options_.consume_topics, options_.settings);
    if (!reader) return core::Fail(reader.error());
    impl_->reader = std::move(*reader);
  }
  std::vector<Record> records;
  for (auto& [value, headers] : impl_->reader->FetchWithHeaders(ctx, limit)) {
    records.push_back({.value = std::move(value), .headers = std::move(headers)});
  }
  return records;
}

int KafkaClient::Queued() const { return impl_->awaiting->load(); }

core::Status KafkaClient::Close(const core::Context& ctx) {
  if (impl_->closed.exchange(true)) return {};
  // The flush spends what is left of the caller's budget, never a budget of its own.
  std::int64_t ms = kFlushWithoutDeadline.count();
  if (auto left = ctx.Remaining()) ms = std::clamp<std::int64_t>(left->count(), 0, INT_MAX);
  const rd_kafka_resp_err_t err = rd_kafka_flush(impl_->rk.get(), static_cast<int>(ms));
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return {};
  const int undelivered = impl_->awaiting->load();
  // Producers still waiting learn at once that their records are not delivered.
  if (const auto purged =
          rd_kafka_purge(impl_->rk.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
      purged != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return core::Fail(fmt::format("failed to flush kafka: {} records undelivered: {}; purge: {}",
                                  undelivered, rd_kafka_err2str(err), rd_kafka_err2str(purged)),
                      core::ErrInternalError);
  }
  return core::Fail(fmt::format("failed to flush kafka: {} records undelivered: {}", undelivered,
                                rd_kafka_err2str(err)),
                    core::ErrInternalError);
}

}  // namespace customer::broker
