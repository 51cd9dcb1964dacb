#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace customer::broker {

// A short-lived administrative handle on the cluster, used at start-up only.
class Kafka {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<Kafka>> New(
      const std::vector<std::string>& brokers);
  ~Kafka();
  Kafka(const Kafka&) = delete;
  Kafka& operator=(const Kafka&) = delete;

  [[nodiscard]] core::Result<bool> TopicExists(const core::Context& ctx, const std::string& topic);
  [[nodiscard]] core::Status CreateTopic(const core::Context& ctx, const std::string& topic);

 private:
  struct Impl;
  explicit Kafka(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> brokers_;
};

// Makes sure each topic exists (one partition, replication factor one when created) and
// gives the last error met, or nothing.
[[nodiscard]] core::Status Initialize(const core::Context& ctx,
                                      const std::vector<std::string>& brokers,
                                      const std::vector<std::string>& topics);

}  // namespace customer::broker
