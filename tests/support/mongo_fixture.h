#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "storage/document.h"
#include "storage/mongo.h"
#include "support/locked_log.h"

namespace customer::testing {

// The test server's connection, opened once per test process (Connect waits a second before
// its first attempt) and checked with a ping, so a missing server fails loudly.
const storage::Database& SharedTestMongo();

// A database of its own for every test, dropped afterwards.
class MongoFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Inserts a raw document written in extended JSON.
  void InsertRaw(std::string_view collection, std::string_view extended_json);
  // Every document of a collection matching the filter, as canonical extended JSON values.
  [[nodiscard]] std::vector<boost::json::value> ReadRaw(std::string_view collection,
                                                        std::string_view filter_json = "{}");

  core::Context ctx_ = core::Context::Background();
  storage::Database db_;
  LockedLog log_;
};

}  // namespace customer::testing
