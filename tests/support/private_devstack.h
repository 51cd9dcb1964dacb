#pragma once

#include <filesystem>
#include <string>

namespace customer::testing {

// A Kafka broker and a MongoDB wire-protocol server of tools/devstack that belong to one test
// process, in a state directory of their own, so a test may stop and restart them without
// touching the stack other tests run against. Mongo keeps its data (the H2 test server, or the
// real-index server when CUSTOMER_TEST_MONGO_BACKEND=ferretdb), so a restart in place (same
// ports, same data) looks to a client like an outage and a recovery.
class PrivateDevstack {
 public:
  PrivateDevstack();
  ~PrivateDevstack();
  PrivateDevstack(const PrivateDevstack&) = delete;
  PrivateDevstack& operator=(const PrivateDevstack&) = delete;

  // "kafka" or "mongo"; throws when the script fails.
  void Stop(const std::string& server) const;
  void Start(const std::string& server) const;

  // Points this process's CUSTOMER_TEST_* variables at the stack, so every helper that reads
  // them (the service stack, the shared database connection) uses it.
  void Export() const;

  [[nodiscard]] std::string MongoPort() const { return mongo_port_; }
  [[nodiscard]] std::string KafkaBrokers() const { return kafka_brokers_; }

 private:
  void Run(const std::string& script, const std::string& arguments) const;

  std::filesystem::path state_dir_;
  std::string mongo_port_;
  std::string kafka_brokers_;
};

}  // namespace customer::testing
