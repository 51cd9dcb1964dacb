/*
 * Runs the storage layer against the test database: typed reads, connecting and disconnecting,
 * index creation and the building of the three stores. Tests put documents in as raw JSON or
 * through the stores, then judge the result by the decoded models, the error's kind and text, the
 * raw documents or the captured log. All the fixtures build on MongoFixture, which supplies the
 * shared context, database and log. Index expectations come from DeclaredIndexes(), so a newly
 * declared index is checked here without a new test. Contexts that have already ended serve to
 * produce failures on demand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <stdexcept>
#include <thread>

#include "models/account.h"
#include "storage/account_repository.h"
#include "storage/currency_repository.h"
#include "storage/errors.h"
#include "storage/find.h"
#include "storage/history_repository.h"
#include "storage/query_shapes.h"
#include "storage/repositories.h"
#include "support/mongo_fixture.h"
#include "support/test_env.h"

namespace customer::storage {
namespace {

using testing::MongoFixture;

class FindTest : public MongoFixture {
 protected:
  // The parse result is dereferenced unchecked, so the filter must be valid JSON. No options are
  // set; a test that needs a sort or limit assigns them to the returned settings.
  RequestSettings Settings(std::string_view filter_json) {
    return RequestSettings{db_.GetCollection("accounts"), std::nullopt,
                           *Document::FromJSON(filter_json)};
  }
};

TEST_F(FindTest, NoMatchIsAnEmptyListForFindAndTheNoMatchErrorForFindOne) {
  // With another user's document present, the empty result must come from the filter and not from
  // an empty collection.
  InsertRaw("accounts", R"({"userId": "a", "isDeleted": false})");
  auto many = Find<models::Account>(ctx_, Settings(R"({"userId": "nobody"})"));
  ASSERT_TRUE(many.has_value()) << many.error().Text();
  EXPECT_TRUE(many->empty());

  auto one = FindOne<models::Account>(ctx_, Settings(R"({"userId": "nobody"})"));
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(one.error().Is(ErrNoDocuments));
  EXPECT_EQ(one.error().Text(), "no documents in result");
}

TEST_F(FindTest, OneUndecodableDocumentFailsTheWholeRead) {
  InsertRaw("accounts", R"({"userId": "a", "isDeleted": false})");
  InsertRaw("accounts", R"({"userId": "b", "isDeleted": false})");
  // Only this document is malformed, and the sort on userId puts it last. "a" and "b" can be
  // decoded before it, yet the caller must get the error and not a list of two.
  InsertRaw("accounts", R"({"userId": "c", "isDeleted": false, "wallet": {"money": "lots"}})");
  FindOptions sorted;
  sorted.Sort.Append("userId", std::int64_t{1});
  auto settings = Settings("{}");
  settings.Options = sorted;
  auto many = Find<models::Account>(ctx_, settings);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().Text(),
            R"(cannot decode "wallet.money": expected an integer, found string)");

  // The filter matches the malformed document, so the failure must stay distinct from
  // ErrNoDocuments; otherwise a caller would take a broken document for an absent one.
  auto one = FindOne<models::Account>(ctx_, Settings(R"({"userId": "c"})"));
  ASSERT_FALSE(one.has_value());
  EXPECT_FALSE(one.error().Is(ErrNoDocuments));
}

TEST_F(FindTest, FindHonoursSkipLimitAndSort) {
  // The insertion order is neither ascending nor descending, so the expected order can only come
  // from the sort.
  for (const char* user : {"d", "b", "e", "a", "c"}) {
    InsertRaw("accounts", std::string(R"({"isDeleted": false, "userId": ")") + user + "\"}");
  }
  FindOptions options;
  options.Skip = 1;
  options.Limit = 3;
  // Descending order gives e, d, c, b, a; skipping one drops e, and the limit of three keeps d, c,
  // b. The server sorts before it skips and limits, whatever order the options are set in.
  options.Sort.Append("userId", std::int64_t{-1});
  auto settings = Settings("{}");
  settings.Options = options;
  auto many = Find<models::Account>(ctx_, settings);
  ASSERT_TRUE(many.has_value()) << many.error().Text();
  std::vector<std::string> users;
  for (const auto& a : *many) users.push_back(a.UserID);
  EXPECT_EQ(users, (std::vector<std::string>{"d", "c", "b"}));
}

TEST_F(FindTest, MissingArgumentsAndEndedContextsFailBeforeTheServerIsAsked) {
  auto empty = Find<models::Account>(ctx_, RequestSettings{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(ErrEmptyArgs));
  EXPECT_EQ(empty.error().Text(), "arguments are empty");
  auto empty_one = FindOne<models::Account>(ctx_, RequestSettings{});
  ASSERT_FALSE(empty_one.has_value());
  EXPECT_TRUE(empty_one.error().Is(ErrEmptyArgs));

  // A timeout of zero has already run out when Find is called, so the test needs no sleep.
  auto expired = core::Context::WithTimeout(ctx_, std::chrono::milliseconds(0));
  auto late = Find<models::Account>(expired, Settings("{}"));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(ErrTimeout));
  EXPECT_EQ(late.error().Text(), "context deadline exceeded");

  // Cancellation has a text of its own, so an operation that was called off can be told from one
  // that ran out of time.
  auto cancelled = core::Context::WithCancel(ctx_);
  cancelled.Cancel();
  auto stopped = FindOne<models::Account>(cancelled, Settings("{}"));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "context canceled");
}

TEST_F(FindTest, DisconnectWaitsForNothingAndRefusesLaterOperations) {
  storage::Configuration config;
  config.Host = testing::TestMongoHost();
  config.Port = testing::TestMongoPort();
  config.DatabaseName = db_.Name();
  // The test opens its own client because disconnecting the fixture's would break the tests that
  // share it.
  auto own = Connect(ctx_, ConnectDeps{config, std::chrono::seconds(10)});
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  ASSERT_TRUE(own->Ping(ctx_).has_value());
  // The handle is taken while the client is still connected, which shows that Disconnect also
  // reaches collections handed out earlier.
  auto accounts = own->GetCollection("accounts");
  ASSERT_TRUE(own->Disconnect(core::Context::WithTimeout(ctx_, std::chrono::seconds(5))));
  auto after = accounts.CountDocuments(ctx_, Document{});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "client is disconnected");
  // A repeated Disconnect succeeds, so cleanup code may call it without tracking whether it
  // already ran.
  EXPECT_TRUE(own->Disconnect(ctx_).has_value());
  // The shared connection of the other tests is untouched.
  EXPECT_TRUE(db_.GetCollection("accounts").CountDocuments(ctx_, Document{}).has_value());
}

// Adds nothing to the fixture. The unnamed namespaces reopened further down are the same namespace
// within this translation unit, so their tests can use this class too.
class IndexTest : public MongoFixture {};

TEST_F(IndexTest, IndexesAreCreatedOnceAndAgainWithoutComplaint) {
  EnsureIndexes(ctx_, log_.Logger(), db_);
  // The second call meets indexes that already exist, as a restarted service would. Failures are
  // looked for in the log, where Find gives null if no entry has the message.
  EnsureIndexes(ctx_, log_.Logger(), db_);
  EXPECT_TRUE(log_.Find("failed to create index on <EnsureIndexes> of <Repositories>").is_null())
      << boost::json::serialize(
             log_.Find("failed to create index on <EnsureIndexes> of <Repositories>"));

  // Every declared index exists under its name with its keys in their order.
  for (const auto& spec : DeclaredIndexes()) {
    auto indexes = db_.GetCollection(std::string(spec.collection)).ListIndexes(ctx_);
    ASSERT_TRUE(indexes.has_value()) << indexes.error().Text();
    boost::json::object key;
    for (const auto& [field, order] : spec.keys) key[field] = order;
    bool found = false;
    for (const auto& index : *indexes) {
      const auto json = boost::json::parse(index.ToCanonicalJSON()).as_object();
      // The listing also holds indexes that are not declared, such as the server's own on "_id";
      // those are passed over.
      if (json.at("name").as_string() != spec.name) continue;
      found = true;
      boost::json::object listed;
      // The first member's value is read whatever its tag, so {"$numberLong": "1"} gives 1 as
      // well; a plain number takes the other branch.
      for (const auto& [field, order] : json.at("key").as_object()) {
        // Canonical JSON writes the direction as {"$numberInt": "-1"}.
        listed[field] = order.is_object()
                            ? std::stoi(std::string(order.as_object().begin()->value().as_string()))
                            : static_cast<int>(order.to_number<double>());
      }
      // Comparing the serialized text also checks key order, which matters in a compound index. As
      // objects, {"a":1,"b":-1} and {"b":-1,"a":1} would be equal, but their texts differ.
      EXPECT_EQ(boost::json::serialize(listed), boost::json::serialize(key)) << spec.name;
    }
    // Without this check a missing index would pass unnoticed, since the loop above would simply
    // compare nothing.
    EXPECT_TRUE(found) << spec.collection << " lacks " << spec.name;
  }
}

TEST_F(IndexTest, NewRepositoriesWiresTheThreeCollections) {
  auto repos = NewRepositories(ctx_, log_.Logger(), db_);
  ASSERT_TRUE(repos.AccountRepository && repos.CurrencyRepository && repos.HistoryRepository);
  auto account = repos.AccountRepository->Insert(ctx_, models::Account{.UserID = "u1"});
  ASSERT_TRUE(account.has_value()) << account.error().Text();
  // Reading the collection by name, past the store, proves where the store writes; two stores
  // wired to each other's collections would fail here.
  EXPECT_EQ(ReadRaw("accounts").size(), 1u);
  auto list = repos.CurrencyRepository->Insert(ctx_, models::CurrencyList{.Name = "currency_list"});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(ReadRaw("currency_lists").size(), 1u);
  auto history = repos.HistoryRepository->Insert(ctx_, models::History{.UserID = "u1"});
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(ReadRaw("histories").size(), 1u);
}

struct RefusalCase {
  // Names what is missing, not what is given: the "Logger" row has logger false. It becomes the
  // test's suffix, so it must be unique and hold only letters and digits.
  const char* name;
  bool logger;
  bool collection;
  const char* account;
  const char* history;
  const char* currency;
};

class RefusalTest : public MongoFixture, public ::testing::WithParamInterface<RefusalCase> {};

// Turns the outcome into text: the exception's message, or "built" when nothing was thrown. Only
// std::invalid_argument is caught, so any other exception escapes and fails the test.
template <typename Build>
std::string RefusalOf(Build build) {
  try {
    build();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "built";
}

TEST_P(RefusalTest, ConstructorsNameTheMissingDependencyLoggerFirst) {
  const auto& c = GetParam();
  core::LoggerPtr logger = c.logger ? log_.Logger() : nullptr;
  // A default-constructed Collection stands for the missing dependency. In the "Both" row either
  // complaint would be true, so that row is the one that fixes the order of the checks.
  Collection collection = c.collection ? db_.GetCollection("x") : Collection{};
  EXPECT_EQ(RefusalOf([&] { (void)NewAccountRepository({logger, collection}); }), c.account);
  EXPECT_EQ(RefusalOf([&] { (void)NewHistoryRepository({logger, collection}); }), c.history);
  EXPECT_EQ(RefusalOf([&] { (void)NewCurrencyRepository({logger, collection}); }), c.currency);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(RefusalCase{"Both", false, false, "logger is nil on <NewAccountRepository>",
                                  "logger is nil on <NewHistoryRepository>",
                                  "logger is nil on <NewCurrencyRepository>"},
                      RefusalCase{"Logger", false, true, "logger is nil on <NewAccountRepository>",
                                  "logger is nil on <NewHistoryRepository>",
                                  "logger is nil on <NewCurrencyRepository>"},
                      RefusalCase{"Collection", true, false,
                                  "mongodb is nil on <NewAccountRepository>",
                                  "mongodb is nil on <NewHistoryRepository>",
                                  "mongodb is nil on <NewCurrencyRepository>"},
                      RefusalCase{"Neither", true, true, "built", "built", "built"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace customer::storage

namespace customer::storage {
namespace {

// With a deadline every read and write carries the remaining time to the server; the server
// must take it as an ordinary option.
TEST_F(IndexTest, OperationsUnderADeadlineSucceed) {
  // Thirty seconds is meant to outlast the whole test, so a failure points to how the deadline is
  // passed on and not to its expiry.
  const auto ctx = core::Context::WithTimeout(ctx_, std::chrono::seconds(30));
  auto repos = NewRepositories(ctx, log_.Logger(), db_);
  auto& accounts = *repos.AccountRepository;
  // Insert comes first and Delete last, so the account calls between them have a live account "u"
  // to work on.
  ASSERT_TRUE(accounts.Insert(ctx, models::Account{.UserID = "u"}).has_value());
  EXPECT_TRUE(accounts.FindByUserID(ctx, "u").has_value());
  EXPECT_TRUE(accounts.FindMany(ctx, 1, 10).has_value());
  EXPECT_TRUE(accounts.CountAll(ctx).has_value());
  EXPECT_TRUE(accounts.AddItemToCart(ctx, "u", "t").has_value());
  auto history =
      repos.HistoryRepository->Insert(ctx, models::History{.UserID = "u", .Key = "payCart"});
  ASSERT_TRUE(history.has_value());
  EXPECT_TRUE(repos.HistoryRepository->GetRecentTariffs(ctx, "u").has_value());
  EXPECT_TRUE(repos.HistoryRepository->CalculateCustomerLTV(ctx, 0, 0).has_value());
  EXPECT_TRUE(repos.HistoryRepository->GetDocNumber(ctx, "u").has_value());
  EXPECT_TRUE(accounts.Delete(ctx, "u").has_value());
}

}  // namespace
}  // namespace customer::storage

namespace customer::storage {
namespace {

TEST_F(IndexTest, IndexesTheServerRefusesAreLoggedAndTheStoresAreStillBuilt) {
  // An ended context makes every index request fail before it reaches the server.
  auto expired = core::Context::WithTimeout(ctx_, std::chrono::milliseconds(0));
  auto repos = NewRepositories(expired, log_.Logger(), db_);
  EXPECT_TRUE(repos.AccountRepository && repos.CurrencyRepository && repos.HistoryRepository);
  // Counting is what gives the loop its force: if nothing were logged, the checks inside would
  // never run and the test would still pass.
  int refused = 0;
  for (const auto& entry : log_.Entries()) {
    if (entry.at("msg") != "failed to create index on <EnsureIndexes> of <Repositories>") continue;
    ++refused;
    // FieldKeys keeps the written order, so this fixes the order of the fields as well as their
    // names.
    EXPECT_EQ(testing::LockedLog::FieldKeys(entry),
              (std::vector<std::string>{"collection", "index", "error"}));
    // Without a unique index (one live account per user, one top-up record per payment) what
    // it guards is no longer refused, so its loss is an error; the others only cost speed.
    const auto& name = entry.at("index").as_string();
    // The lookup goes by index name alone, so it relies on no plain index sharing its name with a
    // unique one.
    const bool unique = std::ranges::any_of(DeclaredIndexes(), [&name](const IndexSpec& spec) {
      return spec.unique_sparse && spec.name == name;
    });
    EXPECT_EQ(entry.at("level"), unique ? "error" : "warn") << name;
  }
  EXPECT_EQ(refused, static_cast<int>(DeclaredIndexes().size()));
  // The insert passes the live context, showing that a store built under an ended context is not
  // tied to it.
  EXPECT_TRUE(repos.AccountRepository->Insert(ctx_, models::Account{.UserID = "u"}).has_value());
}

// A missing dependency throws, unlike a failed index, which is only logged and leaves the stores
// usable.
TEST_F(IndexTest, NewRepositoriesRefusesAMissingLoggerOrDatabase) {
  EXPECT_THROW((void)NewRepositories(ctx_, nullptr, db_), std::invalid_argument);
  EXPECT_THROW((void)NewRepositories(ctx_, log_.Logger(), Database{}), std::invalid_argument);
}

}  // namespace
}  // namespace customer::storage
