#include "support/mongo_fixture.h"

#include <stdexcept>

#include "storage/find.h"
#include "support/test_env.h"

namespace customer::testing {

namespace {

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

StoreLog::StoreLog() : state_(std::make_shared<State>()) {
  core::Logger::Options options;
  options.min_level = core::Level::kDebug;
  options.sink = [state = state_](std::string_view line) {
    auto entry = boost::json::parse(line).as_object();
    std::lock_guard lock(state->mutex);
    state->entries.push_back(std::move(entry));
  };
  logger_ = std::make_shared<core::Logger>(std::move(options));
}

std::vector<boost::json::object> StoreLog::Entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries;
}

boost::json::value StoreLog::Find(std::string_view msg) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& entry : state_->entries) {
    if (entry.at("msg").as_string() == msg) return entry;
  }
  return nullptr;
}

std::vector<std::string> StoreLog::FieldKeys(const boost::json::value& entry) {
  std::vector<std::string> keys;
  if (!entry.is_object()) return keys;
  for (const auto& [key, value] : entry.as_object()) {
    if (key == "level" || key == "ts" || key == "caller" || key == "msg") continue;
    keys.emplace_back(key);
  }
  return keys;
}

void MongoFixture::SetUp() { db_ = SharedTestMongo().Named(UniqueName("customer_test")); }

void MongoFixture::TearDown() {
  if (db_) (void)db_.Drop(ctx_);
}

void MongoFixture::InsertRaw(std::string_view collection, std::string_view extended_json) {
  auto doc = storage::Document::FromJSON(extended_json);
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  auto inserted = db_.GetCollection(collection).InsertOne(ctx_, *doc);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Text();
}

std::vector<boost::json::value> MongoFixture::ReadRaw(std::string_view collection,
                                                      std::string_view filter_json) {
  auto filter = storage::Document::FromJSON(filter_json);
  EXPECT_TRUE(filter.has_value());
  if (!filter) return {};
  auto docs = storage::Find<storage::Document>(
      ctx_, storage::RequestSettings{db_.GetCollection(collection), std::nullopt, *filter});
  EXPECT_TRUE(docs.has_value()) << docs.error().Text();
  std::vector<boost::json::value> out;
  if (!docs) return out;
  for (const auto& doc : *docs) out.push_back(boost::json::parse(doc.ToCanonicalJSON()));
  return out;
}

}  // namespace customer::testing
