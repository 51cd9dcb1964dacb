/*
 * Gives each test a database under its own name on one connection shared by the process. SetUp
 * derives the named database from that connection, InsertRaw and ReadRaw work on it directly with
 * extended JSON, and TearDown drops it, so tests do not see each other's documents.
 */
#include "support/mongo_fixture.h"

#include <stdexcept>

#include "storage/find.h"
#include "support/test_env.h"

namespace customer::testing {

namespace {

// An empty failure means db is connected and has answered a ping.
struct SharedConnection {
  storage::Database db;
  std::string failure;
};

SharedConnection OpenShared() {
  storage::Configuration config;
  config.Host = TestMongoHost();
  config.Port = TestMongoPort();
  config.DatabaseName = "customer_test";
  auto connected = storage::Connect(core::Context::Background(),
                                    storage::ConnectDeps{config, std::chrono::seconds(10)});
  if (!connected) return {{}, "cannot connect to the test database: " + connected.error().Text()};
  auto ping = connected->Ping(
      core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10)));
  if (!ping) {
    return {{},
            "the test database at " + storage::ConnectionURL(config) +
                " does not answer: " + ping.error().Text()};
  }
  return {*connected, {}};
}

}  // namespace

const storage::Database& SharedTestMongo() {
  // Opened once; a failure is remembered so that every test fails at once with it.
  static const SharedConnection shared = OpenShared();
  if (!shared.failure.empty()) throw std::runtime_error(shared.failure);
  return shared.db;
}

void MongoFixture::SetUp() { db_ = SharedTestMongo().Named(UniqueName("customer_test")); }

void MongoFixture::TearDown() {
  // GoogleTest runs TearDown even when SetUp threw, and db_ is then still empty.
  if (db_) (void)db_.Drop(ctx_);
}

void MongoFixture::InsertRaw(std::string_view collection, std::string_view extended_json) {
  auto doc = storage::Document::FromJSON(extended_json);
  // ASSERT_TRUE leaves only this method; the calling test carries on with the failure recorded.
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  auto inserted = db_.GetCollection(collection).InsertOne(ctx_, *doc);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Text();
}

std::vector<boost::json::value> MongoFixture::ReadRaw(std::string_view collection,
                                                      std::string_view filter_json) {
  auto filter = storage::Document::FromJSON(filter_json);
  // A fatal assertion needs a void function, so failures are recorded here and an empty vector is
  // returned.
  EXPECT_TRUE(filter.has_value());
  if (!filter) return {};
  auto docs = storage::Find<storage::Document>(
      ctx_, storage::RequestSettings{db_.GetCollection(collection), std::nullopt, *filter});
  EXPECT_TRUE(docs.has_value()) << docs.error().Text();
  std::vector<boost::json::value> out;
  if (!docs) return out;
  // Canonical form keeps number types: an int64 5 reads back as {"$numberLong": "5"}.
  for (const auto& doc : *docs) out.push_back(boost::json::parse(doc.ToCanonicalJSON()));
  return out;
}

}  // namespace customer::testing
