// Accounts and the currency list over the wire: the service started as a child process against
// the local database and broker, with the sandbox peers standing in for the auth service.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/document.h"
#include "storage/mongo.h"
#include "support/service_stack.h"

namespace customer {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::MatchesRegex;

using Stack = testing::ServiceStack;
using testing::ErrorBody;
using testing::MessageOf;

// Accounts of users that no other test touches share one service.
class AccountsE2E : public ::testing::Test {
 protected:
  // One service process for the whole suite, since starting it is slow compared with a request.
  // The tests stay independent by each using user ids of their own.
  static void SetUpTestSuite() { stack_ = new Stack(); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  static Stack* stack_;
};
Stack* AccountsE2E::stack_ = nullptr;

// Fixes the shape of a fresh account on the wire. The wallet's currency is blank, not RUB, and
// deletedAt is absent, not null, until the account is deleted.
TEST_F(AccountsE2E, CreateReadAndConflict) {
  const auto token = stack_->Token("user-01");
  auto created = stack_->Call("POST", "/account", token);
  ASSERT_EQ(created.status, 200) << created.raw;
  const auto& account = created.body.as_object();
  // The id is the database's 12-byte object id written as 24 lowercase hex digits.
  EXPECT_THAT(std::string(account.at("id").as_string()), MatchesRegex("[0-9a-f]{24}"));
  EXPECT_EQ(account.at("userId"), "user-01");
  EXPECT_EQ(account.at("cart"), boost::json::array{});
  EXPECT_EQ(account.at("wallet"), boost::json::parse(R"({"cash":0,"currency":"","spent":0,
            "purchasesAmount":0,"money":0,"lastPaymentId":""})"));
  EXPECT_EQ(account.at("name"), boost::json::object{});
  EXPECT_EQ(account.at("status"), "no");
  EXPECT_EQ(account.at("isDeleted"), false);
  EXPECT_FALSE(account.contains("deletedAt"));

  auto read = stack_->Call("GET", "/account", token);
  ASSERT_EQ(read.status, 200) << read.raw;
  // The read must return the same account, not create another.
  EXPECT_EQ(read.body.at("id"), account.at("id"));

  // A second creation is refused instead of returning the existing account, and the text names
  // both the user and the operation.
  auto again = stack_->Call("POST", "/account", token);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body,
            ErrorBody(409,
                      "failed to create account with <user-01> on <CreateAccountByUserID> "
                      "of <AccountService>: record already exist"));
}

// The token itself is accepted, so the 404 comes from looking the user up in the auth service and
// not from the token check.
TEST_F(AccountsE2E, CreateForAUserTheAuthServiceDoesNotKnow) {
  auto created = stack_->Call("POST", "/account", stack_->Token("stranger"));
  EXPECT_EQ(created.status, 404) << created.raw;
  EXPECT_EQ(created.body.at("statusCode"), 404);
  // The auth service's own message ends the text.
  EXPECT_THAT(MessageOf(created),
              EndsWith("failed request with <stranger> on <GetUser> of <AuthClient>: user not "
                       "found"));
}

// No test in this suite creates an account for user-02, and reading must not create one either.
TEST_F(AccountsE2E, ReadWithoutAccountIsNotFound) {
  auto read = stack_->Call("GET", "/account", stack_->Token("user-02"));
  EXPECT_EQ(read.status, 404) << read.raw;
  EXPECT_EQ(read.body.at("statusCode"), 404);
}

// The name is replaced as a whole and not merged: after sending only "Oleg", the second name,
// organisation and middle name from the first call are gone.
TEST_F(AccountsE2E, RenameReplacesAllFourParts) {
  const auto token = stack_->Token("user-03");
  ASSERT_EQ(stack_->Call("POST", "/account", token).status, 200);

  auto full = stack_->Call("PATCH", "/account", token,
                           R"({"firstname":"Ivan","secondname":"Petrov","orgname":"Romashka",)"
                           R"("middlename":"Ivanovich"})");
  ASSERT_EQ(full.status, 200) << full.raw;
  EXPECT_EQ(full.body.at("name"),
            boost::json::parse(R"({"firstname":"Ivan","secondname":"Petrov","orgname":"Romashka",
                                   "middlename":"Ivanovich"})"));

  auto first_only = stack_->Call("PATCH", "/account", token, R"({"firstname":"Oleg"})");
  ASSERT_EQ(first_only.status, 200) << first_only.raw;
  EXPECT_EQ(first_only.body.at("name"), boost::json::parse(R"({"firstname":"Oleg"})"));
  // Read back separately, to show that the dropped parts are gone from the stored account as well
  // as from the answer.
  EXPECT_EQ(stack_->Call("GET", "/account", token).body.at("name"),
            boost::json::parse(R"({"firstname":"Oleg"})"));

  // Sending no body counts as a name with no parts, so it clears the name instead of being
  // refused.
  auto no_body = stack_->Call("PATCH", "/account", token);
  ASSERT_EQ(no_body.status, 200) << no_body.raw;
  EXPECT_EQ(no_body.body.at("name"), boost::json::object{});
}

// Deleting only marks the account, so the answer can still show it, with isDeleted set, a
// deletedAt and the same id.
TEST_F(AccountsE2E, SoftDeleteTwiceThenCreateAgain) {
  const auto token = stack_->Token("user-04");
  auto created = stack_->Call("POST", "/account", token);
  ASSERT_EQ(created.status, 200) << created.raw;

  auto removed = stack_->Call("DELETE", "/account", token);
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.body.at("isDeleted"), true);
  EXPECT_TRUE(removed.body.as_object().contains("deletedAt"));
  EXPECT_EQ(removed.body.at("id"), created.body.at("id"));

  // Once marked, the account is not found by either route, so the second deletion gives 404 and
  // does not succeed again.
  EXPECT_EQ(stack_->Call("DELETE", "/account", token).status, 404);
  EXPECT_EQ(stack_->Call("GET", "/account", token).status, 404);

  // The deleted account is invisible to the existence check: a new one is made.
  auto recreated = stack_->Call("POST", "/account", token);
  ASSERT_EQ(recreated.status, 200) << recreated.raw;
  // A different id shows that the old account was not brought back to life.
  EXPECT_NE(recreated.body.at("id"), created.body.at("id"));
}

// One manager-only route. An empty body means that the request is sent without one, and operation
// is the name the refusal text must contain.
struct ManagerRoute {
  const char* name;
  const char* method;
  const char* target;
  std::optional<std::string> body;
  const char* operation;
};

// The status and delete entries would change the account if they got through, which is what the
// last read in ManagerRoutesRefuseOtherCallers relies on.
const ManagerRoute kManagerRoutes[] = {
    {"get_direct", "GET", "/account/user-05", std::nullopt, "GetDirectAccount"},
    {"set_status", "PATCH", "/account/user-05", R"({"status":"nko"})", "SetVerificationStatus"},
    {"remove_direct", "DELETE", "/account/user-05", std::nullopt, "RemoveDirectAccount"},
    {"list", "GET", "/accounts", std::nullopt, "GetAccounts"},
};

// Two refusals are told apart by their text, though both answer 403: a valid token without the
// manager role, and no token at all.
TEST_F(AccountsE2E, ManagerRoutesRefuseOtherCallers) {
  // The account has to exist, otherwise a 404 could hide whether the role is checked.
  ASSERT_EQ(stack_->Call("POST", "/account", stack_->Token("user-05")).status, 200);
  for (const auto& route : kManagerRoutes) {
    SCOPED_TRACE(route.name);
    // Not even the owner of the account passes without the manager role.
    for (const auto& user : {"user-05", "user-06"}) {
      auto answer = stack_->Call(route.method, route.target, stack_->Token(user), route.body);
      EXPECT_EQ(answer.status, 403) << answer.raw;
      EXPECT_EQ(answer.body, ErrorBody(403, fmt::format("manager role required on <{}> of "
                                                        "<AccountController>: no access",
                                                        route.operation)));
    }
    // Without a token the token check refuses before any controller.
    auto anonymous = stack_->Call(route.method, route.target, {}, route.body);
    EXPECT_EQ(anonymous.status, 403) << anonymous.raw;
    EXPECT_THAT(MessageOf(anonymous), ::testing::StartsWith("security requirements failed: "));
  }
  // Nothing was changed by the refused calls.
  auto own = stack_->Call("GET", "/account", stack_->Token("user-05"));
  // Checks the two changing routes at once: a deletion that got through would give 404 here, and a
  // status change would show "nko".
  ASSERT_EQ(own.status, 200) << own.raw;
  EXPECT_EQ(own.body.at("status"), "no");
  EXPECT_EQ(own.body.at("isDeleted"), false);
}

// Walks one account through its life as a manager who does not own it: read, verify, delete, and
// then not found on all three direct routes.
TEST_F(AccountsE2E, ManagerWorksOnAnyAccount) {
  ASSERT_EQ(stack_->Call("POST", "/account", stack_->Token("user-07")).status, 200);
  const auto manager = stack_->Token("manager", true);

  auto read = stack_->Call("GET", "/account/user-07", manager);
  ASSERT_EQ(read.status, 200) << read.raw;
  EXPECT_EQ(read.body.at("userId"), "user-07");

  auto status = stack_->Call("PATCH", "/account/user-07", manager, R"({"status":"org"})");
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.body.at("status"), "org");

  // A status change without a status is refused and stores nothing.
  for (const std::optional<std::string>& body :
       {std::optional<std::string>(), std::optional<std::string>("{}")}) {
    // Neither a missing body nor an empty object may be taken as a default status; the read after
    // the loop must still give "org".
    auto missing = stack_->Call("PATCH", "/account/user-07", manager, body);
    EXPECT_EQ(missing.status, 400) << missing.raw;
    EXPECT_EQ(missing.body, ErrorBody(400, "failed to set status: status is required"));
  }
  EXPECT_EQ(stack_->Call("GET", "/account/user-07", manager).body.at("status"), "org");

  auto removed = stack_->Call("DELETE", "/account/user-07", manager);
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.body.at("isDeleted"), true);
  EXPECT_EQ(stack_->Call("DELETE", "/account/user-07", manager).status, 404);
  EXPECT_EQ(stack_->Call("GET", "/account/user-07", manager).status, 404);
  // The body carries a valid status, so the 404 can only be about the deleted account.
  EXPECT_EQ(stack_->Call("PATCH", "/account/user-07", manager, R"({"status":"no"})").status, 404);
}

// %20 is a space and %2F a slash. The encoded slash must not split the path into another segment,
// and the message shows the id after decoding, so the handler received "no such/user".
TEST_F(AccountsE2E, DirectRoutesDecodeThePathUserID) {
  auto answer = stack_->Call("GET", "/account/no%20such%2Fuser", stack_->Token("manager", true));
  EXPECT_EQ(answer.status, 404) << answer.raw;
  EXPECT_THAT(MessageOf(answer), ::testing::HasSubstr("<no such/user>"));
}

// Paging needs a database where this test alone creates accounts.
TEST(AccountsPagingE2E, TotalsPagesAndAPageBeyondTheLast) {
  // The six users are user-00 to user-05, created in the loop below.
  Stack stack(6);
  const auto manager = stack.Token("manager", true);

  // With no accounts there are 0 pages, not 1, and the records are an empty list.
  auto empty = stack.Call("GET", "/accounts", manager);
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.body, boost::json::parse(R"({"totalPages":0,"records":[]})"));

  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(stack.Call("POST", "/account", stack.Token(fmt::format("user-{:02}", i))).status,
              200);
  }
  // A soft-deleted account is neither counted nor listed.
  ASSERT_EQ(stack.Call("DELETE", "/account", stack.Token("user-05")).status, 200);

  struct Case {
    const char* query;
    std::int64_t total_pages;
    std::size_t records;
  };
  // Pages are rounded up: 5 accounts by 2 give 3 pages of 2, 2 and 1. The last case has the limit
  // equal to the total, so one full page is enough and page 2 is empty.
  const Case cases[] = {
      {"", 1, 5},                  // page 1, limit 100
      {"?limit=2", 3, 2},          // 5 accounts by 2: 3 pages
      {"?page=3&limit=2", 3, 1},   // the last page holds the rest
      {"?page=4&limit=2", 3, 0},   // beyond the last page: empty, same total
      {"?page=0&limit=2", 3, 2},   // page 0 reads as 1
      {"?page=-3&limit=2", 3, 2},  // so does a negative page
      {"?limit=0", 1, 5},          // limit 0 reads as 100
      {"?limit=101", 1, 5},        // so does one above 100
      {"?page=2&limit=5", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = stack.Call("GET", std::string("/accounts") + c.query, manager);
    // Out-of-range numbers are corrected, not refused, so every case here expects 200.
    ASSERT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(answer.body.at("totalPages"), c.total_pages);
    // Checked before as_array, which throws on any other kind; an empty page must be a list and
    // not null.
    ASSERT_TRUE(answer.body.at("records").is_array());
    EXPECT_EQ(answer.body.at("records").as_array().size(), c.records);
  }

  // A page whose offset cannot be represented is the caller's mistake.
  auto unreachable = stack.Call("GET", "/accounts?page=9223372036854775807&limit=100", manager);
  EXPECT_EQ(unreachable.status, 400) << unreachable.raw;
  EXPECT_EQ(unreachable.body,
            ErrorBody(400,
                      "page <9223372036854775807> with limit <100> cannot be read on "
                      "<GetAccountsList> of <AccountService>: invalid arguments"));
}

// The currency list is one record per database, so this test has a service of its own.
TEST(CurrenciesE2E, EmptyThenCreatedThenReplaced) {
  Stack stack(1);
  const auto token = stack.Token("manager", true);

  // Sent without a token: reading the list is open to anyone, and a list that was never stored
  // reads as empty.
  auto before = stack.Call("GET", "/currencies");
  ASSERT_EQ(before.status, 200) << before.raw;
  EXPECT_EQ(before.body, boost::json::array{});

  // Writing, unlike reading, needs a token.
  auto anonymous_put = stack.Call("PUT", "/currencies", {}, R"(["USD"])");
  EXPECT_EQ(anonymous_put.status, 403) << anonymous_put.raw;

  // The list is platform-wide: a customer may read it but not replace or empty it.
  for (const std::optional<std::string>& body :
       {std::optional<std::string>(R"(["USD"])"), std::optional<std::string>()}) {
    auto customer_put = stack.Call("PUT", "/currencies", stack.Token("user-00"), body);
    EXPECT_EQ(customer_put.status, 403) << customer_put.raw;
    EXPECT_EQ(customer_put.body,
              ErrorBody(403,
                        "manager role required on <PutCurrencies> of <CurrencyController>: "
                        "no access"));
  }
  EXPECT_EQ(stack.Call("GET", "/currencies").body, boost::json::array{});

  auto created = stack.Call("PUT", "/currencies", token, R"(["RUB","USD"])");
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body, boost::json::parse(R"(["RUB","USD"])"));

  auto replaced = stack.Call("PUT", "/currencies", token, R"(["EUR","EUR","RUB"])");
  ASSERT_EQ(replaced.status, 200) << replaced.raw;
  // The new list takes the place of the old one, USD is gone, and both order and the repeated EUR
  // are kept as sent.
  EXPECT_EQ(replaced.body, boost::json::parse(R"(["EUR","EUR","RUB"])"));
  EXPECT_EQ(stack.Call("GET", "/currencies").body, boost::json::parse(R"(["EUR","EUR","RUB"])"));

  // An explicit empty list and no body at all have the same effect. The first pass clears three
  // codes; the second shows that clearing an empty list also succeeds.
  for (const std::optional<std::string>& body :
       {std::optional<std::string>("[]"), std::optional<std::string>()}) {
    auto cleared = stack.Call("PUT", "/currencies", token, body);
    ASSERT_EQ(cleared.status, 200) << cleared.raw;
    EXPECT_EQ(cleared.body, boost::json::array{});
    EXPECT_EQ(stack.Call("GET", "/currencies").body, boost::json::array{});
  }

  // A body that is not a list of texts never reaches the list.
  auto wrong = stack.Call("PUT", "/currencies", token, R"({"codes":["USD"]})");
  EXPECT_EQ(wrong.status, 400) << wrong.raw;
  EXPECT_EQ(stack.Call("GET", "/currencies").body, boost::json::array{});
}

// Counts the user's accounts that are not deleted directly in the database, so the result does not
// depend on what the service chooses to show.
std::int64_t LiveAccounts(const Stack& stack, const std::string& user_id) {
  // Doubled braces stand for single ones in a format string; only the middle pair takes the user
  // id.
  auto filter = storage::Document::FromJSON(
      fmt::format(R"({{"userId": "{}", "isDeleted": false}})", user_id));
  EXPECT_TRUE(filter.has_value());
  auto count =
      stack.Database()
          .GetCollection("accounts")
          .CountDocuments(core::Context::Background(), filter.value_or(storage::Document{}));
  EXPECT_TRUE(count.has_value()) << count.error().Text();
  // A failed count gives -1, which cannot match any number a test expects.
  return count.value_or(-1);
}

// Many creations for one user at the same moment: the database lets exactly one through,
// whatever the order in which they pass the service's own existence check.
// With one instance, or two on the same database taking turns at the requests.
class ConcurrentCreationE2E : public ::testing::TestWithParam<int> {};
// The parameter is the number of service instances. A lock inside one process could pass with 1,
// but not with 2 on the same database.
INSTANTIATE_TEST_SUITE_P(Spread, ConcurrentCreationE2E, ::testing::Values(1, 2),
                         testing::InstancesName);

TEST_P(ConcurrentCreationE2E, OneUserGetsOneLiveAccount) {
  constexpr int kRounds = 4;
  constexpr int kConcurrent = 32;
  // One user per round, so each round starts without an account.
  Stack stack(Stack::Options{.users = kRounds, .instances = GetParam()});
  for (int round = 0; round < kRounds; ++round) {
    const std::string user = fmt::format("user-{:02}", round);
    SCOPED_TRACE(user);
    const auto token = stack.Token(user);
    // Sized in advance so that each thread writes to its own element. Growing the vector from
    // several threads would be a data race.
    std::vector<testing::Answer> answers(kConcurrent);
    // Releases the requests together, so that several can pass the existence check before any
    // account is stored.
    std::latch start(kConcurrent);
    std::vector<std::thread> callers;
    for (int i = 0; i < kConcurrent; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        // With two instances, even callers go to the first and odd ones to the second, 16 each.
        // The index is captured by value because the loop moves on.
        answers[i] = stack.CallOn(i % stack.Instances(), "POST", "/account", token);
      });
    }
    // All threads must be done before the answers are read and before the latch they use is
    // destroyed.
    for (auto& caller : callers) caller.join();

    int created = 0;
    int conflicts = 0;
    for (const auto& answer : answers) {
      if (answer.status == 200) {
        ++created;
      } else if (answer.status == 409) {
        ++conflicts;
        // The text is the same whether the caller was stopped by the existence check or by the
        // database at the insert, so clients do not see which one lost them the race.
        EXPECT_EQ(answer.body,
                  ErrorBody(409, fmt::format("failed to create account with <{}> on "
                                             "<CreateAccountByUserID> of <AccountService>: "
                                             "record already exist",
                                             user)));
      } else {
        ADD_FAILURE() << "unexpected answer " << answer.status << ": " << answer.raw;
      }
    }
    EXPECT_EQ(created, 1);
    // The other 31 must all be clean conflicts; any other status has already been reported above.
    EXPECT_EQ(conflicts, kConcurrent - 1);
    // The answers could agree with each other and still be wrong, so the stored accounts are
    // counted too.
    EXPECT_EQ(LiveAccounts(stack, user), 1);
  }
}

// A database from before the unique index may already hold two live accounts of one user.
TEST(DuplicateAccountsE2E, StartsWarnsAndServesTheOldest) {
  // Builds a complete account in extended JSON, where $oid and $date give real object ids and
  // dates instead of plain strings.
  const auto account = [](const char* id, const char* created) {
    return fmt::format(
        R"({{"_id": {{"$oid": "{}"}}, "userId": "user-00", "cart": [],
            "wallet": {{"cash": 0, "currency": "", "spent": 0, "purchasesAmount": 0, "money": 0,
                        "lastPaymentId": ""}},
            "name": {{}}, "status": "no", "isDeleted": false,
            "createdAt": {{"$date": "{}"}}, "updatedAt": {{"$date": "{}"}}}})",
        id, created, created);
  };
  Stack::Options options;
  options.users = 1;
  // Receives the database through the options, so the duplicates are in place before the started
  // service looks at the accounts.
  options.prepare = [&](const storage::Database& db) {
    const auto ctx = core::Context::Background();
    // The newer account is inserted first, so a service that simply took the first one inserted
    // would return the wrong id.
    for (const auto& json : {account("65a000000000000000000002", "2024-02-01T00:00:00Z"),
                             account("65a000000000000000000001", "2024-01-01T00:00:00Z")}) {
      auto doc = storage::Document::FromJSON(json);
      // ASSERT_TRUE works here because the lambda returns nothing. On failure it leaves the
      // lambda, not the test, which continues with whatever was inserted.
      ASSERT_TRUE(doc.has_value()) << doc.error().Text();
      ASSERT_TRUE(db.GetCollection("accounts").InsertOne(ctx, *doc).has_value());
    }
  };
  Stack stack(options);
  EXPECT_THAT(stack.Stderr(), ::testing::HasSubstr("users with more than one live account on "
                                                   "<ReportDuplicateAccounts> of <Repositories>"));
  const auto token = stack.Token("user-00");
  // Asked several times because an unordered lookup could hit the right account once by chance.
  for (int i = 0; i < 3; ++i) {
    auto read = stack.Call("GET", "/account", token);
    ASSERT_EQ(read.status, 200) << read.raw;
    EXPECT_EQ(read.body.at("id"), "65a000000000000000000001");
  }
  // Two existing accounts count as existing: the creation is refused and, as the count below
  // shows, neither account is removed.
  EXPECT_EQ(stack.Call("POST", "/account", token).status, 409);
  EXPECT_EQ(LiveAccounts(stack, "user-00"), 2);
}

// Texts and lists beyond their documented bounds are refused before any handler runs, and
// nothing is stored.
TEST(BoundsE2E, OverLongTextsAndListsAreRefusedAndNothingIsStored) {
  Stack stack(1);
  const auto token = stack.Token("user-00");
  const auto manager = stack.Token("manager", true);
  ASSERT_EQ(stack.Call("POST", "/account", token).status, 200);
  ASSERT_EQ(stack.Call("PUT", "/currencies", manager, R"(["RUB"])").status, 200);

  // The longest name that is accepted. Its 200 below places the limit exactly, as one more
  // character is refused in the first case.
  const std::string name_256(256, 'n');
  const auto renamed =
      stack.Call("PATCH", "/account", token, fmt::format(R"({{"firstname":"{}"}})", name_256));
  ASSERT_EQ(renamed.status, 200) << renamed.raw;

  std::string many_codes = "[";
  // Builds 501 codes, "C0" to "C500", with a comma before each except the first. Every code is
  // short, so only the length of the list can be at fault.
  for (int i = 0; i < 501; ++i) many_codes += (i == 0 ? "" : ",") + fmt::format("\"C{}\"", i);
  many_codes += "]";

  // The token is held as a pointer to one of the two strings above, which outlive the table. The
  // message start names the part of the request that must be blamed.
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::optional<std::string> body;
    const std::string* token;
    const char* message_start;
  };
  // Every request is valid apart from one length. The status change, for example, carries a proper
  // body and a manager token, so only the path id of 257 characters can cause the 400.
  const Case cases[] = {
      {"name_257", "PATCH", "/account", fmt::format(R"({{"secondname":"{}x"}})", name_256), &token,
       "request body has an error: "},
      {"cart_id_257", "PATCH", "/cart?id=" + std::string(257, 't'), std::nullopt, &token,
       "parameter \"id\" in query has an error: "},
      {"user_id_257", "PATCH", "/account/" + std::string(257, 'u'), R"({"status":"org"})", &manager,
       "parameter \"userId\" in path has an error: "},
      {"currencies_501", "PUT", "/currencies", many_codes, &manager, "request body has an error: "},
      {"currency_code_17", "PUT", "/currencies", R"(["RUB","ABCDEFGHIJKLMNOPQ"])", &manager,
       "request body has an error: "},
      {"wallet_currency_17", "PATCH", "/wallet", R"({"currency":"ABCDEFGHIJKLMNOPQ"})", &token,
       "request body has an error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent with a token that has the needed role, so a role refusal cannot come in place of the
    // bound check.
    auto answer = stack.Call(c.method, c.target, *c.token, c.body);
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_THAT(MessageOf(answer), ::testing::StartsWith(c.message_start));
  }

  auto account = stack.Call("GET", "/account", token);
  ASSERT_EQ(account.status, 200) << account.raw;
  // Still the name of 256 characters: the refused second name was neither added nor allowed to
  // replace it.
  EXPECT_EQ(account.body.at("name"), boost::json::object({{"firstname", name_256}}));
  EXPECT_EQ(account.body.at("cart"), boost::json::array{});
  EXPECT_EQ(account.body.at("status"), "no");
  EXPECT_EQ(stack.Call("GET", "/currencies").body, boost::json::parse(R"(["RUB"])"));
}

// One token has one spelling: setting the unused bits of the signature's last character
// gives the same bytes, and that text is refused.
TEST_F(AccountsE2E, ATokenWithANonCanonicalLastCharacterIsRefused) {
  const auto token = stack_->Token("user-08");
  // The account must exist so that the same read with the unchanged token can give 200 at the end.
  ASSERT_EQ(stack_->Call("POST", "/account", token).status, 200);
  // The URL variant of base64 in value order, so a character's position is the six-bit value it
  // stands for.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string stray = token;
  // Sets the lowest bit of the value: "A" at 0 becomes "B" at 1, "Q" at 16 becomes "R" at 17. When
  // the last character has unused bits, a canonical token keeps them zero, so its value is even
  // and this changes it.
  stray.back() = kAlphabet[kAlphabet.find(stray.back()) | 1U];
  // If the bit were already set, both texts would be equal and the refusal below would say
  // nothing.
  ASSERT_NE(stray, token);
  auto refused = stack_->Call("GET", "/account", stray);
  EXPECT_EQ(refused.status, 403) << refused.raw;
  // The text shows that the token fails while its signature is decoded, before any comparison of
  // signatures, which would succeed if the stray bit were ignored.
  EXPECT_EQ(MessageOf(refused),
            "security requirements failed: failed to parse jwt token on <Validate> of <JWT>: "
            "token is malformed: could not base64 decode signature");
  // The original spelling still works, so the refusal was about that one character and not about
  // the user or an expired token.
  EXPECT_EQ(stack_->Call("GET", "/account", token).status, 200);
}

}  // namespace
}  // namespace customer
