/*
 * Reads the addresses of the test servers from the environment and builds names that do not
 * collide between tests.
 */
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace customer::testing {

std::string RequiredEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    // Recorded as a failure as well as thrown, so the test fails even if a caller catches the
    // exception.
    ADD_FAILURE() << name << " is not set: start the local stack (make test does) before "
                  << "running integration tests";
    throw std::runtime_error(std::string(name) + " is not set");
  }
  return value;
}

std::string TestMongoHost() { return RequiredEnv("CUSTOMER_TEST_MONGO_HOST"); }
std::string TestMongoPort() { return RequiredEnv("CUSTOMER_TEST_MONGO_PORT"); }
std::string TestKafkaBrokers() { return RequiredEnv("CUSTOMER_TEST_KAFKA_BROKERS"); }

std::string UniqueName(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  // The process id separates parallel test processes, and the counter separates calls that fall on
  // the same clock tick.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(now % 1000000007) + "_" +
         std::to_string(counter++);
}

}  // namespace customer::testing
