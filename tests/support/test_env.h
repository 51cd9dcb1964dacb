#pragma once

#include <string>

namespace customer::testing {

// Address of a server that the test command started. A missing variable fails the test
// loudly (the suite must never pass silently without the real servers).
std::string RequiredEnv(const char* name);

std::string TestMongoHost();     // CUSTOMER_TEST_MONGO_HOST
std::string TestMongoPort();     // CUSTOMER_TEST_MONGO_PORT
std::string TestKafkaBrokers();  // CUSTOMER_TEST_KAFKA_BROKERS (comma-separated)

// A name unique to this process and call, for fresh databases and topics per test.
std::string UniqueName(const std::string& prefix);

}  // namespace customer::testing
