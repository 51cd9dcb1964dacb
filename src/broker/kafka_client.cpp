#include "broker/kafka_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/json/value.hpp>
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

// What the error callback of a producer learns, read by the polling thread (which replaces the
// failed producer) and by Ping. Any thread that polls a producer may run the callback.
struct FatalState {
  core::Mutex mutex;
  // The producer that failed and awaits its replacement (null when none does).
  rd_kafka_t* failed GUARDED_BY(mutex) = nullptr;
  std::string reason GUARDED_BY(mutex);
  // When the last replacement went live; Ping fails until the hold after it has passed.
  std::optional<std::chrono::steady_clock::time_point> rebuilt_at GUARDED_BY(mutex);
  std::atomic<int> count{0};
};

void OnError(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
  // Every other error is passing (a broker down, a timeout): the client retries by itself.
  if (err != RD_KAFKA_RESP_ERR__FATAL || opaque == nullptr) return;
  auto* state = static_cast<FatalState*>(opaque);
  char cause[512] = {0};
  const rd_kafka_resp_err_t code = rd_kafka_fatal_error(rk, cause, sizeof cause);
  core::MutexLock lock(state->mutex);
  if (state->failed == rk) return;
  state->failed = rk;
  state->reason = code != RD_KAFKA_RESP_ERR_NO_ERROR
                      ? fmt::format("{}: {}", rd_kafka_err2name(code), cause)
                      : std::string(reason != nullptr ? reason : "fatal error");
  ++state->count;
}

using Handle = std::shared_ptr<rd_kafka_t>;

core::Result<Handle> NewProducer(const KafkaClient::Options& options, const std::string& brokers,
                                 FatalState* state) {
  char errstr[512] = {0};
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
  rd_kafka_conf_set_error_cb(conf.get(), OnError);
  rd_kafka_conf_set_opaque(conf.get(), state);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr);
  if (rk == nullptr) return core::Fail(errstr, core::ErrInternalError);
  conf.release();
  return Handle(rk, detail::KafkaDeleter{});
}

constexpr std::chrono::milliseconds kRebuildRetry{1000};
constexpr std::chrono::milliseconds kDrainFailed{2000};

}  // namespace

struct KafkaClient::Impl {
  KafkaClient::Options options;
  std::atomic<bool> closed{false};
  std::atomic<bool> stop_poller{false};
  std::thread poller;
  std::string brokers;
  // Records handed to the client whose delivery report has not come. The client's own queue
  // length cannot tell this: it also counts broker requests and events for the application.
  std::shared_ptr<std::atomic<int>> awaiting = std::make_shared<std::atomic<int>>(0);
  FatalState fatal;
  // The live producer. A caller holds its own reference for as long as it uses one, so a
  // producer replaced meanwhile stays valid until its last caller is done with it.
  mutable core::Mutex handle_mutex;
  Handle rk GUARDED_BY(handle_mutex);
  // One reader at a time: a fetch hands out each record once.
  core::Mutex reader_mutex;
  std::unique_ptr<detail::TopicReader> reader GUARDED_BY(reader_mutex);

  [[nodiscard]] Handle Current() const {
    core::MutexLock lock(handle_mutex);
    return rk;
  }
  void Poll();
  // Replaces the failed producer; false when the new one could not be built (tried again).
  bool Rebuild(const Handle& failed, const std::string& reason);
};

void KafkaClient::Impl::Poll() {
  auto next_try = std::chrono::steady_clock::now();
  while (!stop_poller) {
    const Handle current = Current();
    rd_kafka_poll(current.get(), 100);
    std::string reason;
    {
      core::MutexLock lock(fatal.mutex);
      if (fatal.failed != current.get()) continue;
      reason = fatal.reason;
    }
    if (closed || std::chrono::steady_clock::now() < next_try) continue;
    if (!Rebuild(current, reason)) next_try = std::chrono::steady_clock::now() + kRebuildRetry;
  }
}

bool KafkaClient::Impl::Rebuild(const Handle& failed, const std::string& reason) {
  const int undelivered = rd_kafka_outq_len(failed.get());
  auto fresh = NewProducer(options, brokers, &fatal);
  if (!fresh) {
    if (options.logger) {
      options.logger->Error(
          "failed to rebuild kafka producer after a fatal error",
          {{"reason", boost::json::value(reason)}, core::ErrorField(fresh.error())});
    }
    return false;
  }
  {
    core::MutexLock lock(handle_mutex);
    rk = *fresh;
  }
  {
    core::MutexLock lock(fatal.mutex);
    fatal.failed = nullptr;
    fatal.rebuilt_at = std::chrono::steady_clock::now();
  }
  if (options.metrics) options.metrics->KafkaProducerFatal();
  if (options.logger) {
    options.logger->Error("kafka producer failed fatally; rebuilt it, records in flight failed",
                          {{"reason", boost::json::value(reason)}, {"queued", undelivered}});
  }
  // The failed producer delivers nothing more: every record still on it is reported failed
  // to its caller now (the acts that own them are retried by whoever holds them) rather than
  // waiting out the delivery timeout.
  (void)rd_kafka_purge(failed.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  const auto until = std::chrono::steady_clock::now() + kDrainFailed;
  do {
    rd_kafka_poll(failed.get(), 10);
  } while (rd_kafka_outq_len(failed.get()) > 0 && std::chrono::steady_clock::now() < until);
  return true;
}

namespace {

// A producer replaced after a fatal error is polled by no one once its drain ended; a caller
// still waiting for a report from it serves the reports itself.
// The analysis cannot follow a held scoped lock passed in by reference; the caller holds it.
void ServeReplaced(const KafkaClient::Impl& impl, const Handle& producer, core::MutexLock& lock)
    NO_THREAD_SAFETY_ANALYSIS {
  if (impl.Current() == producer) return;
  lock.Unlock();
  rd_kafka_poll(producer.get(), 0);
  lock.Lock();
}

}  // namespace

KafkaClient::KafkaClient(Options options, std::unique_ptr<Impl> impl)
    : options_(std::move(options)), impl_(std::move(impl)) {}

KafkaClient::~KafkaClient() {
  impl_->stop_poller = true;
  if (impl_->poller.joinable()) impl_->poller.join();
}

core::Result<std::shared_ptr<KafkaClient>> KafkaClient::New(const Options& options) {
  std::string brokers;
  for (const auto& b : options.brokers) brokers += (brokers.empty() ? "" : ",") + b;
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->brokers = brokers;
  auto handle = NewProducer(options, brokers, &impl->fatal);
  if (!handle) return core::Fail(handle.error());
  {
    core::MutexLock lock(impl->handle_mutex);
    impl->rk = std::move(*handle);
  }
  // Delivery reports and errors arrive through polling; one thread serves every waiting
  // producer call and replaces a producer that failed fatally.
  impl->poller = std::thread([raw = impl.get()] { raw->Poll(); });
  return std::shared_ptr<KafkaClient>(new KafkaClient(options, std::move(impl)));
}

int KafkaClient::FatalErrors() const { return impl_->fatal.count.load(); }

core::Status KafkaClient::RaiseFatalErrorForTest(const std::string& reason) {
  const Handle current = impl_->Current();
  const rd_kafka_resp_err_t err = rd_kafka_test_fatal_error(
      current.get(), RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER, reason.c_str());
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return core::Fail(rd_kafka_err2str(err), core::ErrInternalError);
  }
  return {};
}

core::Status KafkaClient::Ping(const core::Context& ctx) {
  if (impl_->closed) return core::Fail("kafka client is closed", core::ErrInternalError);
  {
    const Handle current = impl_->Current();
    core::MutexLock lock(impl_->fatal.mutex);
    if (impl_->fatal.failed != nullptr && impl_->fatal.failed == current.get()) {
      return core::Fail(fmt::format("producer failed fatally: {}", impl_->fatal.reason),
                        core::ErrInternalError);
    }
    if (impl_->fatal.rebuilt_at &&
        std::chrono::steady_clock::now() - *impl_->fatal.rebuilt_at < options_.fatal_hold) {
      return core::Fail(
          fmt::format("producer failed fatally and was rebuilt: {}", impl_->fatal.reason),
          core::ErrInternalError);
    }
  }
  const Handle current = impl_->Current();
  std::chrono::milliseconds wait{1000};
  if (auto left = ctx.Remaining()) {
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  }
  const rd_kafka_metadata_t* raw = nullptr;
  // Known topics only: the answer proves a broker is reachable without listing the cluster.
  const rd_kafka_resp_err_t err = rd_kafka_metadata(
      current.get(), 0, nullptr, &raw, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)));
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
  // The record's fate is learnt from the producer it went to, even if that one is replaced.
  const Handle producer = impl_->Current();
  auto delivery = std::make_shared<Delivery>();
  delivery->awaiting = impl_->awaiting;
  auto* holder = new std::shared_ptr<Delivery>(delivery);
  ++*impl_->awaiting;
  const rd_kafka_resp_err_t err = rd_kafka_producev(
      producer.get(), RD_KAFKA_V_TOPIC(target.c_str()),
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
      (void)rd_kafka_purge(producer.get(), RD_KAFKA_PURGE_F_QUEUE);
      lock.Lock();
      continue;
    }
    lock.WaitFor(delivery->cv, std::chrono::milliseconds(50));
    ServeReplaced(*impl_, producer, lock);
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
  const Handle producer = impl_->Current();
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
        producer.get(), RD_KAFKA_V_TOPIC(target.c_str()),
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
      ServeReplaced(*impl_, producer, lock);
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
  const Handle producer = impl_->Current();
  const rd_kafka_resp_err_t err = rd_kafka_flush(producer.get(), static_cast<int>(ms));
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return {};
  const int undelivered = impl_->awaiting->load();
  // Producers still waiting learn at once that their records are not delivered.
  if (const auto purged =
          rd_kafka_purge(producer.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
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
