#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"

namespace customer::broker {

// The process-wide Kafka client: knows the seed brokers and produces to the tariff topic by
// default. Shared by every request thread; closed once at shutdown.
class KafkaClient {
 public:
  struct Options {
    std::vector<std::string> brokers;
    std::string default_topic;
    // Topics that Fetch reads, every partition from its earliest offset, without a group.
    std::vector<std::string> consume_topics;
    // librdkafka settings over the client's own (tests bound delivery times with them).
    std::map<std::string, std::string> settings;
    // How long a record may wait for a broker before it is dropped as undelivered. Callers
    // that must learn a record's fate give Produce at least this long.
    std::chrono::milliseconds delivery_timeout{10000};
    // Where a fatal error of the producer is reported; either may be left out.
    core::LoggerPtr logger = nullptr;
    core::Metrics* metrics = nullptr;
    // How long Ping keeps failing after the producer failed fatally, counted from its
    // rebuild, so that probes taken every few seconds see the failure even though publication
    // resumed at once.
    std::chrono::milliseconds fatal_hold{10000};
  };

  [[nodiscard]] static core::Result<std::shared_ptr<KafkaClient>> New(const Options& options);
  ~KafkaClient();
  KafkaClient(const KafkaClient&) = delete;
  KafkaClient& operator=(const KafkaClient&) = delete;

  // Produces one record (no key, no headers) to `topic`, or to the default topic when empty,
  // and waits until the brokers acknowledge or refuse it, at most the delivery timeout. A
  // failure means the record will not be delivered later (unless the error says the broker may
  // hold it already): when the context ends first, the records still queued are dropped, this
  // one among them, and their producers fail.
  [[nodiscard]] core::Status Produce(const core::Context& ctx, const std::string& topic,
                                     const std::string& value);
  // A record with headers, for ProduceAll.
  struct Record {
    std::string value;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Produces every record (no key) to `topic` or the default topic, then waits for their
  // delivery reports until each has come or the context ends. Fails unless every record was
  // acknowledged. Unlike Produce it never drops what is queued: a record whose report has not
  // come when the context ends may still be delivered later, so only callers that can stand
  // a record arriving twice use it.
  [[nodiscard]] core::Status ProduceAll(const core::Context& ctx, const std::string& topic,
                                        const std::vector<Record>& records);
  // Records produced and neither acknowledged nor refused yet (queued or in flight).
  [[nodiscard]] int Queued() const;

  // The values of the records of the consumed topics fetched since the last call (at most
  // `limit`); when none is waiting, waits until one arrives or the context ends. The reading
  // connection is opened on first use.
  [[nodiscard]] core::Result<std::vector<std::string>> Fetch(const core::Context& ctx,
                                                             std::size_t limit);

  // The same as Fetch, each record with its headers.
  [[nodiscard]] core::Result<std::vector<Record>> FetchRecords(const core::Context& ctx,
                                                               std::size_t limit);

  // Asks the cluster for its broker list, waiting at most until the context ends; fails when
  // no broker answers, and while the producer is failed or was rebuilt less than the fatal
  // hold ago (readiness uses it).
  [[nodiscard]] core::Status Ping(const core::Context& ctx);
  // Fatal errors of the producer so far. An idempotent producer that fails fatally (the broker
  // and the client disagree on its sequence numbers) accepts nothing more; the client then
  // builds a new producer, and the records in flight on the failed one are reported to their
  // callers as not delivered.
  [[nodiscard]] int FatalErrors() const;
  // Raises a fabricated fatal error on the current producer, as the client library offers
  // for tests; the client handles it like a real one.
  [[nodiscard]] core::Status RaiseFatalErrorForTest(const std::string& reason);
  // Delivers what is still queued within what is left of the context's time (5 s without a
  // deadline) and refuses further records. Records still undelivered then are dropped, their
  // producers answered, and the error says how many there were.
  [[nodiscard]] core::Status Close(const core::Context& ctx);

  // Opaque outside the client's own source.
  struct Impl;

 private:
  KafkaClient(Options options, std::unique_ptr<Impl> impl);
  Options options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace customer::broker
