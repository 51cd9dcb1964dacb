#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "broker/detail/rdkafka_handles.h"
#include "core/context.h"
#include "core/error.h"

namespace customer::broker::detail {

// Reads every partition of some topics from their earliest offset, without a consumer group
// (nothing is committed; each process reads the topics from the start).
class TopicReader {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<TopicReader>> Open(
      const core::Context& ctx, const std::string& brokers, const std::vector<std::string>& topics,
      const std::map<std::string, std::string>& settings);

  // The values of the records fetched so far, at most `limit`; when none is waiting, waits
  // until one arrives or the context ends (then gives an empty list). Fetch errors are
  // skipped.
  [[nodiscard]] std::vector<std::string> Fetch(const core::Context& ctx, std::size_t limit);
  // The same, each record's value with its headers.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  [[nodiscard]] std::vector<std::pair<std::string, Headers>> FetchWithHeaders(
      const core::Context& ctx, std::size_t limit);

 private:
  explicit TopicReader(KafkaPtr rk) : rk_(std::move(rk)) {}
  KafkaPtr rk_;
};

}  // namespace customer::broker::detail
