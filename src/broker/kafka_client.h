#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace customer::broker {

// The process-wide Kafka client: knows the seed brokers and produces to the tariff topic by
// default. Shared by every request thread; closed once at shutdown.
class KafkaClient {
 public:
  struct Options {
    std::vector<std::string> brokers;
    std::string default_topic;
  };

  [[nodiscard]] static core::Result<std::shared_ptr<KafkaClient>> New(const Options& options);
  ~KafkaClient();
  KafkaClient(const KafkaClient&) = delete;
  KafkaClient& operator=(const KafkaClient&) = delete;

  // Produces one record (no key, no headers) to `topic`, or to the default topic when empty,
  // and waits until the brokers acknowledge or refuse it, or the context ends.
  [[nodiscard]] core::Status Produce(const core::Context& ctx, const std::string& topic,
                                     const std::string& value);
  [[nodiscard]] const std::string& DefaultTopic() const { return options_.default_topic; }

  // Delivers what is still queued within what is left of the context's time (5 s without a
  // deadline) and refuses further records. Records still undelivered then are dropped, their
  // producers answered, and the error says how many there were.
  [[nodiscard]] core::Status Close(const core::Context& ctx);

 private:
  struct Impl;
  KafkaClient(Options options, std::unique_ptr<Impl> impl);
  Options options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace customer::broker
