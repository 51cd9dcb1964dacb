/*
 * Checks the account service against a mocked store and a mocked auth client: what it asks of
 * them, in which cases it stops early, and what it answers and logs. Creation looks for an
 * existing account first, then asks the auth service when only a user id is given, and inserts
 * last. The list counts accounts before it reads a page, and single changes go to the store with
 * the request's context. The fixture's mocks are strict, so a call that a test does not expect
 * fails it, and tests without expectations show that nothing was reached.
 */
#include "domain/account/account_service.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "peers/auth_client.h"
#include "storage/account_repository.h"
#include "support/locked_log.h"
#include "support/matchers.h"
#include "support/mocks.h"

namespace customer::domain::account {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::IsEmpty;
using ::testing::Return;
using ::testing::StrictMock;

// Largest value of the count, page and limit type, used to push the page arithmetic to the edge of
// its range.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

using MockRepository = testing::MockAccountRepository;
using MockAuthClient = testing::MockAuthClient;

// The default id stands for an account the store has already written. Tests that hand in a record
// still to be created pass an empty id.
models::Account AccountOf(std::string user_id, std::string id = "65a1b2c3d4e5f6a7b8c9d0e1") {
  models::Account account;
  account.ID = std::move(id);
  account.UserID = std::move(user_id);
  account.Status = "no";
  return account;
}

// The error a lookup gives for a user without an account. Its type is what lets creation go on,
// while any other type stops it.
core::Error StoreNotFound(const std::string& user_id) {
  return core::Error::New("failed to find account with <" + user_id +
                              "> on <FindByUserID> of <AccountRepository>: no documents",
                          core::ErrNotFound);
}

// Builds a new error on each call, so tests that use it compare the text or the type instead of
// SameAs.
core::Error DatabaseDown() {
  return core::Error::New("failed on <X> of <AccountRepository>: server selection timeout",
                          core::ErrInternalError);
}

// Members are built in the order they are declared, so the log and both mocks must stay above the
// service that takes them; its constructor throws on a null one.
class AccountServiceTest : public ::testing::Test {
 protected:
  testing::LockedLog log_;
  std::shared_ptr<StrictMock<MockRepository>> repository_ =
      std::make_shared<StrictMock<MockRepository>>();
  std::shared_ptr<StrictMock<MockAuthClient>> auth_ =
      std::make_shared<StrictMock<MockAuthClient>>();
  AccountServiceImpl service_{log_.Logger(), repository_, auth_};
  core::Context ctx_ = core::Context::Background();
};

// --- construction ---

TEST(AccountServiceConstruction, RefusesMissingDependenciesInOrder) {
  testing::LockedLog log;
  // Catches what is written outside the structured logger, which is where the constructor's
  // message is looked for even in the rows that pass no logger.
  testing::CapturedPlainLog plain;
  auto repository = std::make_shared<MockRepository>();
  auto auth = std::make_shared<MockAuthClient>();
  struct Case {
    core::LoggerPtr logger;
    std::shared_ptr<storage::AccountRepository> repository;
    std::shared_ptr<peers::AuthClient> auth;
    const char* message;
  };
  // Each row expects the message for the first null argument, in the order logger, repository,
  // auth client. The first row has all three null and still names only the logger.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "logger is nil on <New (account service)>"},
      {nullptr, repository, auth, "logger is nil on <New (account service)>"},
      {log.Logger(), nullptr, nullptr, "repository is nil on <New (account service)>"},
      {log.Logger(), repository, nullptr, "auth client is nil on <New (account service)>"},
  };
  for (const auto& c : cases) {
    try {
      AccountServiceImpl service(c.logger, c.repository, c.auth);
      // Reached only if the constructor did not throw. An exception of a type other than
      // invalid_argument is not caught here and fails the test by itself.
      ADD_FAILURE() << "built without a dependency, expected: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_TRUE(plain.HasLineEndingWith(c.message));
    }
  }
}

// --- reading one account ---

TEST_F(AccountServiceTest, GetAccountByUserIDReturnsTheStoredAccount) {
  EXPECT_CALL(*repository_, FindByUserID(_, "u1")).WillOnce(Return(AccountOf("u1")));
  auto account = service_.GetAccountByUserID(ctx_, "u1");
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->UserID, "u1");
  // A successful read leaves no log entry.
  EXPECT_THAT(log_.Entries(), IsEmpty());
}

TEST_F(AccountServiceTest, GetAccountByUserIDPassesTheStoreErrorOnAndLogsIt) {
  const auto missing = StoreNotFound("u1");
  EXPECT_CALL(*repository_, FindByUserID(_, "u1")).WillOnce(Return(core::Fail(missing)));
  auto account = service_.GetAccountByUserID(ctx_, "u1");
  ASSERT_THAT(account, testing::ErrorIs(core::ErrNotFound));
  // The caller gets the store's error itself, not a new one wrapped around it; the operation's
  // name goes only into the log.
  EXPECT_TRUE(account.error().SameAs(missing));
  const std::string msg = "failed to get account by id on <GetAccountByUserID> of <AccountService>";
  EXPECT_EQ(log_.LevelOf(msg), "error");
  // Compares the whole set of fields, so an extra field fails as surely as an absent one.
  EXPECT_EQ(log_.FieldsOf(msg), boost::json::value({{"error", missing.Text()}, {"userID", "u1"}}));
}

// --- creation through the auth service ---

TEST_F(AccountServiceTest, CreateAccountByUserIDInsertsAFreshAccountForTheAuthUser) {
  // Not found is the answer that allows creation to go on to the auth service.
  EXPECT_CALL(*repository_, FindByUserID(_, "u1"))
      .WillOnce(Return(core::Fail(StoreNotFound("u1"))));
  models::User user;
  user.ID = "u1";
  user.Email = "u1@example.org";
  EXPECT_CALL(*auth_, GetUser(_, "u1")).WillOnce(Return(user));
  // Only the user id is given; every other field is left for the store's reset.
  EXPECT_CALL(*repository_, Insert(_, Eq([] {
                                     models::Account a;
                                     a.UserID = "u1";
                                     return a;
                                   }())))
      .WillOnce(Return(AccountOf("u1")));

  auto account = service_.CreateAccountByUserID(ctx_, "u1");
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->ID, "65a1b2c3d4e5f6a7b8c9d0e1");
  // The not-found lookup is the normal path, still logged by the lookup itself.
  EXPECT_THAT(log_.Messages(),
              ::testing::ElementsAre(
                  "failed to get account by id on <GetAccountByUserID> of <AccountService>"));
}

TEST_F(AccountServiceTest, CreateAccountByUserIDRefusesASecondAccount) {
  // Finding an account is what refuses the creation. With strict mocks and no other expectation,
  // the conflict must be answered before the auth service is asked or anything is inserted.
  EXPECT_CALL(*repository_, FindByUserID(_, "u1")).WillOnce(Return(AccountOf("u1")));
  auto account = service_.CreateAccountByUserID(ctx_, "u1");
  ASSERT_THAT(account, testing::ErrorIs(core::ErrConflict));
  EXPECT_EQ(account.error().Text(),
            "failed to create account with <u1> on <CreateAccountByUserID> of <AccountService>: "
            "record already exist");
}

// One failing step of a creation by user id, with the error type it fails with and the log entry
// it should leave.
struct CreateFailureCase {
  const char* name;
  enum Step { kLookup, kAuth, kInsert } step;
  // Points at one of the core error types, which is dereferenced to build the failure.
  const core::ErrorType* kind;
  const char* log_message;
  // False for the lookup step, whose entry holds the error alone; the auth and insert entries add
  // the user id.
  bool log_has_user_id;
  // GoogleTest prints the parameter through this, so a failure shows the case's name and not the
  // raw bytes of the struct.
  friend void PrintTo(const CreateFailureCase& c, std::ostream* os) { *os << c.name; }
};

// Takes the service, the mocks and the log from the common fixture and adds only the parameter.
class CreateAccountByUserIDFailureTest : public AccountServiceTest,
                                         public ::testing::WithParamInterface<CreateFailureCase> {};

TEST_P(CreateAccountByUserIDFailureTest, StopsAtTheFailingStepAndReturnsItsError) {
  const auto& c = GetParam();
  const auto failure = core::Error::New("step failed", *c.kind);
  // Steps before the failing one are set up to succeed, and steps after it get no expectation, so
  // the strict mocks catch a service that carries on after an error.
  if (c.step == CreateFailureCase::kLookup) {
    EXPECT_CALL(*repository_, FindByUserID(_, "u1")).WillOnce(Return(core::Fail(failure)));
  } else {
    EXPECT_CALL(*repository_, FindByUserID(_, "u1"))
        .WillOnce(Return(core::Fail(StoreNotFound("u1"))));
    if (c.step == CreateFailureCase::kAuth) {
      EXPECT_CALL(*auth_, GetUser(_, "u1")).WillOnce(Return(core::Fail(failure)));
    } else {
      models::User user;
      user.ID = "u1";
      EXPECT_CALL(*auth_, GetUser(_, "u1")).WillOnce(Return(user));
      EXPECT_CALL(*repository_, Insert(_, _)).WillOnce(Return(core::Fail(failure)));
    }
  }

  auto account = service_.CreateAccountByUserID(ctx_, "u1");
  ASSERT_FALSE(account.has_value());
  // Whatever the step and the error type, the caller gets the failing step's own error. An auth
  // error of type not found is not turned into anything else.
  EXPECT_TRUE(account.error().SameAs(failure));
  EXPECT_EQ(account.error().Text(), "step failed");
  // Built to match the case exactly: with kLookup only the error is expected, with the other steps
  // the user id as well.
  boost::json::object fields{{"error", "step failed"}};
  if (c.log_has_user_id) fields["userID"] = "u1";
  EXPECT_EQ(log_.FieldsOf(c.log_message), boost::json::value(fields));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CreateAccountByUserIDFailureTest,
    ::testing::Values(
        CreateFailureCase{"lookup", CreateFailureCase::kLookup, &core::ErrInternalError,
                          "failed to find account on <CreateAccountByUserID> of <AccountService>",
                          false},
        CreateFailureCase{"auth_not_found", CreateFailureCase::kAuth, &core::ErrNotFound,
                          "failed to get user on <CreateAccountByUserID> of <AccountService>",
                          true},
        CreateFailureCase{"auth_no_access", CreateFailureCase::kAuth, &core::ErrNoAccess,
                          "failed to get user on <CreateAccountByUserID> of <AccountService>",
                          true},
        CreateFailureCase{"insert", CreateFailureCase::kInsert, &core::ErrInternalError,
                          "failed to create account on <CreateAccountByUserID> of <AccountService>",
                          true}),
    [](const auto& info) { return std::string(info.param.name); });

// Both checks passed, then the database refused a second live account: a concurrent
// creation won, and the caller hears what a later creation would hear.
TEST_F(AccountServiceTest, CreationThatLosesTheRaceAnswersTheConflict) {
  // The type marks it as a conflict; its text is the store's own and must not be what the caller
  // reads.
  const auto duplicate = core::Error::New(
      "failed to insert account on <Insert> of "
      "<AccountRepository>: duplicate key",
      core::ErrConflict);
  models::User user;
  user.ID = "u1";
  // One lookup for each of the two ways to create an account. Both say not found, as they would
  // when the other creation has not finished yet.
  EXPECT_CALL(*repository_, FindByUserID(_, _))
      .Times(2)
      .WillRepeatedly(Return(core::Fail(StoreNotFound("u1"))));
  // Asked once only, by the creation from a user id; the creation from a record does not consult
  // the auth service.
  EXPECT_CALL(*auth_, GetUser(_, "u1")).WillOnce(Return(user));
  EXPECT_CALL(*repository_, Insert(_, _)).Times(2).WillRepeatedly(Return(core::Fail(duplicate)));

  auto by_user = service_.CreateAccountByUserID(ctx_, "u1");
  ASSERT_FALSE(by_user.has_value());
  EXPECT_TRUE(by_user.error().IsType(core::ErrConflict));
  // The same text as when the lookup finds an account, so a caller cannot tell a lost race from a
  // plain repeat.
  EXPECT_EQ(by_user.error().Text(),
            "failed to create account with <u1> on <CreateAccountByUserID> of <AccountService>: "
            "record already exist");

  // The second way in has to turn the insert's conflict into its own message, which names
  // CreateAccount.
  auto by_record = service_.CreateAccount(ctx_, AccountOf("u1", ""));
  ASSERT_FALSE(by_record.has_value());
  EXPECT_TRUE(by_record.error().IsType(core::ErrConflict));
  EXPECT_EQ(by_record.error().Text(),
            "failed to create account with <u1> on <CreateAccount> of <AccountService>: record "
            "already exist");
}

TEST_F(AccountServiceTest, CreateAccountByUserIDStoresNothingForAUserWithoutID) {
  EXPECT_CALL(*repository_, FindByUserID(_, "u1"))
      .WillOnce(Return(core::Fail(StoreNotFound("u1"))));
  // The auth service answers with success but an empty user. No Insert is expected: going on would
  // store an account that belongs to no user id.
  EXPECT_CALL(*auth_, GetUser(_, "u1")).WillOnce(Return(models::User{}));
  auto account = service_.CreateAccountByUserID(ctx_, "u1");
  // An internal error and not a not-found, because the lookup of the user did succeed and it is
  // the answer that cannot be used.
  ASSERT_THAT(account, testing::ErrorIs(core::ErrInternalError));
  EXPECT_EQ(account.error().Text(),
            "auth service returned a user without id for <u1> on <CreateAccountByUserID> of "
            "<AccountService>");
}

// --- creation from a record ---

TEST_F(AccountServiceTest, CreateAccountChecksTheRecordsUserAndInsertsTheRecord) {
  auto record = AccountOf("u2", "");
  // Sets a field that the service has no other source for, so the Eq below shows that the record
  // reaches the store as given.
  record.Name.FirstName = "Ivan";
  // The lookup uses the user id inside the record, as no separate one is passed.
  EXPECT_CALL(*repository_, FindByUserID(_, "u2"))
      .WillOnce(Return(core::Fail(StoreNotFound("u2"))));
  EXPECT_CALL(*repository_, Insert(_, Eq(record))).WillOnce(Return(AccountOf("u2")));
  EXPECT_TRUE(service_.CreateAccount(ctx_, record).has_value());
}

TEST_F(AccountServiceTest, CreateAccountConflictAndInsertFailure) {
  const auto record = AccountOf("u2", "");
  // First of three outcomes for the same record: an account exists, so the insert must not be
  // tried.
  EXPECT_CALL(*repository_, FindByUserID(_, "u2")).WillOnce(Return(AccountOf("u2")));
  auto conflict = service_.CreateAccount(ctx_, record);
  ASSERT_THAT(conflict, testing::ErrorIs(core::ErrConflict));
  EXPECT_EQ(conflict.error().Text(),
            "failed to create account with <u2> on <CreateAccount> of <AccountService>: record "
            "already exist");

  EXPECT_CALL(*repository_, FindByUserID(_, "u2"))
      .WillOnce(Return(core::Fail(StoreNotFound("u2"))));
  // Second outcome: the lookup allows the creation and the insert itself fails, with a type that
  // is not a conflict and so is passed on as an internal error.
  EXPECT_CALL(*repository_, Insert(_, _)).WillOnce(Return(core::Fail(DatabaseDown())));
  auto failed = service_.CreateAccount(ctx_, record);
  ASSERT_THAT(failed, testing::ErrorIs(core::ErrInternalError));
  const auto fields =
      log_.FieldsOf("failed to create account on <CreateAccount> of <AccountService>");
  // Checked first, because at() below needs an object to look into.
  ASSERT_TRUE(fields.is_object());
  EXPECT_EQ(fields.at("error"), boost::json::value(DatabaseDown().Text()));
  // The whole record goes into the entry as a structured value.
  EXPECT_EQ(fields.at("account"), boost::json::value_from(record));

  // Third outcome: the lookup fails for a reason other than not found. That must not be read as a
  // free user id, so the creation ends here without an insert.
  EXPECT_CALL(*repository_, FindByUserID(_, "u2")).WillOnce(Return(core::Fail(DatabaseDown())));
  EXPECT_FALSE(service_.CreateAccount(ctx_, record).has_value());
  EXPECT_EQ(log_.FieldsOf("failed to find account on <CreateAccount> of <AccountService>"),
            boost::json::value({{"error", DatabaseDown().Text()}}));
}

// --- the account list ---

TEST_F(AccountServiceTest, GetAccountsListWithoutPaginationIsAnInternalError) {
  // No call to the store is expected, so the check on the pagination has to come before the count.
  auto page = service_.GetAccountsList(ctx_, std::nullopt);
  ASSERT_THAT(page, testing::ErrorIs(core::ErrInternalError));
  EXPECT_EQ(page.error().Text(),
            "pagination is nil on <GetAccountsList> of <AccountService>: internal error");
}

TEST_F(AccountServiceTest, GetAccountsListWithNoAccountsReadsNoPage) {
  // A count of 0 settles the answer. FindMany has no expectation, so reading a page anyway would
  // fail the test.
  EXPECT_CALL(*repository_, CountAll(_)).WillOnce(Return(0));
  auto page = service_.GetAccountsList(ctx_, models::Pagination{1, 100});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->TotalPages, 0);
  EXPECT_THAT(page->Records, IsEmpty());
  // Records must serialize as an empty array and not as null, and the total must be present even
  // when it is 0.
  EXPECT_EQ(boost::json::value_from(*page), boost::json::parse(R"({"totalPages":0,"records":[]})"));
}

// A count and a limit with the number of pages they should give: the count divided by the limit,
// rounded up.
struct TotalsCase {
  const char* name;
  std::int64_t count;
  std::int64_t page;
  std::int64_t limit;
  std::int64_t total_pages;
  friend void PrintTo(const TotalsCase& c, std::ostream* os) { *os << c.name; }
};

class AccountsTotalsTest : public AccountServiceTest,
                           public ::testing::WithParamInterface<TotalsCase> {};

TEST_P(AccountsTotalsTest, CountsPagesRoundedUpAndReadsTheAskedPage) {
  const auto& c = GetParam();
  EXPECT_CALL(*repository_, CountAll(_)).WillOnce(Return(c.count));
  // The store answers a page beyond the last one with no records; the total stays.
  std::vector<models::Account> records;
  // Pages up to the last one get two records, whatever the count says. The service should pass on
  // what the store returned and not work out a number of its own.
  if (c.page <= c.total_pages) records = {AccountOf("a"), AccountOf("b")};
  // The store is given the page number and the limit as asked, not an offset.
  EXPECT_CALL(*repository_, FindMany(_, c.page, c.limit)).WillOnce(Return(records));
  auto page = service_.GetAccountsList(ctx_, models::Pagination{c.page, c.limit});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->TotalPages, c.total_pages);
  EXPECT_EQ(page->Records.size(), records.size());
}

// 100 accounts at 100 a page make 1 page, 101 make 2 and 250 make 3. For the largest count, adding
// limit - 1 before dividing would overflow with a limit of 100; dividing first leaves a remainder
// of 7, hence kMax / 100 + 1 pages.
INSTANTIATE_TEST_SUITE_P(Counts, AccountsTotalsTest,
                         ::testing::Values(TotalsCase{"one_account", 1, 1, 100, 1},
                                           TotalsCase{"exactly_one_page", 100, 1, 100, 1},
                                           TotalsCase{"one_over_a_page", 101, 2, 100, 2},
                                           TotalsCase{"two_and_a_half_pages", 250, 3, 100, 3},
                                           TotalsCase{"page_beyond_the_last", 250, 4, 100, 3},
                                           TotalsCase{"limit_one", 7, 7, 1, 7},
                                           TotalsCase{"largest_count_limit_one", kMax, 1, 1, kMax},
                                           TotalsCase{"largest_count_limit_hundred", kMax, 1, 100,
                                                      kMax / 100 + 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page and limit that must be refused, either because one of them is below 1 or because the
// offset they lead to does not fit.
struct BadPageCase {
  const char* name;
  std::int64_t page;
  std::int64_t limit;
  friend void PrintTo(const BadPageCase& c, std::ostream* os) { *os << c.name; }
};

class AccountsBadPageTest : public AccountServiceTest,
                            public ::testing::WithParamInterface<BadPageCase> {};

// An offset that cannot be represented, or a page or limit the arithmetic cannot use, never
// reaches the store.
TEST_P(AccountsBadPageTest, IsRefusedAsInvalidArgumentsBeforeTheStore) {
  // Sets no expectations at all, so even the count must not be asked for before the pagination is
  // checked.
  const auto& c = GetParam();
  auto page = service_.GetAccountsList(ctx_, models::Pagination{c.page, c.limit});
  ASSERT_THAT(page, testing::ErrorIs(core::ErrInvalidArgs));
  // The refusal names both values as they were given, negative ones included, and the log entry
  // below carries them as numbers.
  EXPECT_EQ(page.error().Text(), fmt::format("page <{}> with limit <{}> cannot be read on "
                                             "<GetAccountsList> of <AccountService>: invalid "
                                             "arguments",
                                             c.page, c.limit));
  EXPECT_EQ(log_.FieldsOf("invalid pagination on <GetAccountsList> of <AccountService>"),
            boost::json::value({{"page", c.page}, {"limit", c.limit}}));
}

// With a limit of 100, page kMax / 100 + 2 needs the offset (kMax / 100 + 1) * 100 =
// 9223372036854775900, which is just above kMax at 9223372036854775807. One page earlier still
// fits and is covered by the test after this one.
INSTANTIATE_TEST_SUITE_P(
    Pages, AccountsBadPageTest,
    ::testing::Values(BadPageCase{"largest_page", kMax, 100},
                      BadPageCase{"first_page_past_the_offset_range", kMax / 100 + 2, 100},
                      BadPageCase{"page_zero", 0, 100}, BadPageCase{"negative_page", -3, 100},
                      BadPageCase{"limit_zero", 1, 0}, BadPageCase{"negative_limit", 1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountServiceTest, LastAddressablePageIsRead) {
  // (page - 1) * 100 is exactly the largest multiple of 100 that fits.
  const std::int64_t page = kMax / 100 + 1;
  EXPECT_CALL(*repository_, CountAll(_)).WillOnce(Return(10));
  // The page lies far past the 10 stored accounts, yet it is still read: only the range of the
  // offset decides on a refusal, not the count.
  EXPECT_CALL(*repository_, FindMany(_, page, 100))
      .WillOnce(Return(std::vector<models::Account>{}));
  auto result = service_.GetAccountsList(ctx_, models::Pagination{page, 100});
  ASSERT_TRUE(result.has_value());
  // 10 accounts at 100 a page round up to 1, independent of the page asked for.
  EXPECT_EQ(result->TotalPages, 1);
}

TEST_F(AccountServiceTest, GetAccountsListFailures) {
  // When the count fails, no page is read: FindMany has no expectation at this point.
  EXPECT_CALL(*repository_, CountAll(_)).WillOnce(Return(core::Fail(DatabaseDown())));
  auto count_failed = service_.GetAccountsList(ctx_, models::Pagination{1, 100});
  ASSERT_FALSE(count_failed.has_value());
  EXPECT_EQ(count_failed.error().Text(), DatabaseDown().Text());
  EXPECT_EQ(log_.FieldsOf("failed to count accounts on <GetAccountsList> of <AccountService>"),
            boost::json::value({{"error", DatabaseDown().Text()}}));

  // A count above 0 is needed to get as far as the read. Page 2 with limit 3 gives two different
  // values, so swapped arguments or log fields would show.
  EXPECT_CALL(*repository_, CountAll(_)).WillOnce(Return(5));
  EXPECT_CALL(*repository_, FindMany(_, 2, 3)).WillOnce(Return(core::Fail(DatabaseDown())));
  auto read_failed = service_.GetAccountsList(ctx_, models::Pagination{2, 3});
  ASSERT_THAT(read_failed, testing::ErrorIs(core::ErrInternalError));
  EXPECT_EQ(log_.FieldsOf("failed to get accounts list on <GetAccountsList> of <AccountService>"),
            boost::json::value({{"error", DatabaseDown().Text()}, {"page", 2}, {"limit", 3}}));
}

// --- single changes ---

// What a change could get wrong while its store works: the request's context not reaching the
// store (a change that outlives its request's deadline and cancellation), an argument passed
// on changed, or an answer made up from the arguments instead of the account the store wrote.
// The store's account differs from anything the arguments could give.
struct ChangeCase {
  const char* name;
  // Sets the store's expectation for one operation. The context matcher comes from the test body,
  // so every case checks the context in the same way, and the account is what the store is to
  // answer.
  std::function<void(MockRepository&, const ::testing::Matcher<const core::Context&>&,
                     const models::Account&)>
      expect;
  // Calls the operation through the service interface with the same arguments that the case's
  // expectation names.
  std::function<core::Result<models::Account>(AccountService&, const core::Context&)> call;
  // Also supplies the test's name through PrintToStringParamName, so each name must be unique and
  // made of letters, digits or underscores.
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

class ChangeTest : public AccountServiceTest, public ::testing::WithParamInterface<ChangeCase> {};

// The context the store receives carries the request's deadline.
MATCHER_P(HasDeadline, deadline, "") { return arg.Deadline() == deadline; }

TEST_P(ChangeTest, ReachesTheStoreWithTheRequestsContextAndAnswersTheStoresAccount) {
  const auto& c = GetParam();
  // An hour does not run out during the test. The deadline serves as a mark by which the store's
  // side recognizes the request's context.
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::hours(1));
  // The id ends in ff where the AccountOf default ends in e1, so an account built from defaults
  // does not compare equal to this one.
  auto stored = AccountOf("u1", "65a1b2c3d4e5f6a7b8c9d0ff");
  stored.Status = "org";
  stored.Name.FirstName = "Stored";
  stored.Wallet.Money = 4242;
  stored.Cart = {"t-1"};
  // The expectation has to stand before the call, because the strict mock refuses a call it was
  // not told about.
  c.expect(*repository_, HasDeadline(ctx.Deadline()), stored);
  const auto changed = c.call(service_, ctx);
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  // Compares the whole account. In the status case the store answers "org" although "nko" was
  // asked for, so a service that filled in its argument would fail here.
  EXPECT_EQ(*changed, stored);
  EXPECT_THAT(log_.Entries(), IsEmpty());
}

// In each case the expectation and the call repeat the same literals, and nothing else ties them
// together: change one and the other has to follow.
INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeTest,
    ::testing::Values(
        ChangeCase{"SetVerificationStatus",
                   [](MockRepository& store, const auto& ctx, const models::Account& stored) {
                     EXPECT_CALL(store, SetStatus(ctx, "u1", "nko")).WillOnce(Return(stored));
                   },
                   [](AccountService& service, const core::Context& ctx) {
                     return service.SetVerificationStatus(ctx, "u1", "nko");
                   }},
        ChangeCase{"UpdateAccountName",
                   [](MockRepository& store, const auto& ctx, const models::Account& stored) {
                     // Sets two fields of the name, so Eq fails if the service passes on only one
                     // of them or an empty name. The call below builds an equal name.
                     models::Name name;
                     name.FirstName = "Ivan";
                     name.Orgname = "Horns";
                     EXPECT_CALL(store, UpdateName(ctx, "u1", Eq(name))).WillOnce(Return(stored));
                   },
                   [](AccountService& service, const core::Context& ctx) {
                     models::Name name;
                     name.FirstName = "Ivan";
                     name.Orgname = "Horns";
                     return service.UpdateAccountName(ctx, "u1", name);
                   }},
        ChangeCase{"RemoveAccount",
                   [](MockRepository& store, const auto& ctx, const models::Account& stored) {
                     EXPECT_CALL(store, Remove(ctx, "u1")).WillOnce(Return(stored));
                   },
                   [](AccountService& service, const core::Context& ctx) {
                     return service.RemoveAccount(ctx, "u1");
                   }},
        ChangeCase{"DeleteAccount",
                   [](MockRepository& store, const auto& ctx, const models::Account& stored) {
                     EXPECT_CALL(store, Delete(ctx, "u1")).WillOnce(Return(stored));
                   },
                   [](AccountService& service, const core::Context& ctx) {
                     return service.DeleteAccount(ctx, "u1");
                   }}),
    ::testing::PrintToStringParamName());

// One change whose store call fails, with the log entry that should follow. The context and the
// success path are covered by ChangeCase, so these cases look only at the error.
struct ChangeFailureCase {
  const char* name;
  std::function<core::Result<models::Account>(AccountService&, const core::Context&)> call;
  std::function<void(MockRepository&, const core::Error&)> expect;
  const char* log_message;
  // Removing and deleting log the user id next to the error; setting the status and updating the
  // name log the error alone.
  bool log_has_user_id;
  friend void PrintTo(const ChangeFailureCase& c, std::ostream* os) { *os << c.name; }
};

class ChangeFailureTest : public AccountServiceTest,
                          public ::testing::WithParamInterface<ChangeFailureCase> {};

TEST_P(ChangeFailureTest, ReturnsTheStoreErrorUnchangedAndLogsIt) {
  const auto& c = GetParam();
  // Kept in a variable, because the same error is given to the mock and then compared with the one
  // that comes back.
  const auto missing = StoreNotFound("u1");
  c.expect(*repository_, missing);
  auto result = c.call(service_, ctx_);
  ASSERT_THAT(result, testing::ErrorIs(core::ErrNotFound));
  // Neither wrapped nor replaced, so a caller can still tell a user without an account from a
  // failing store by the type.
  EXPECT_TRUE(result.error().SameAs(missing));
  // The expected fields are compared as a whole, so a user id in an entry that should not have one
  // also fails.
  boost::json::object fields{{"error", missing.Text()}};
  if (c.log_has_user_id) fields["userID"] = "u1";
  EXPECT_EQ(log_.FieldsOf(c.log_message), boost::json::value(fields));
}

// The expectations accept any context through the wildcard, but they still fix the user id and,
// for the status, the value that is passed on.
INSTANTIATE_TEST_SUITE_P(
    Operations, ChangeFailureTest,
    ::testing::Values(
        ChangeFailureCase{
            "remove",
            [](AccountService& s, const core::Context& ctx) { return s.RemoveAccount(ctx, "u1"); },
            [](MockRepository& r, const core::Error& e) {
              EXPECT_CALL(r, Remove(_, "u1")).WillOnce(Return(core::Fail(e)));
            },
            "failed to remove account on <RemoveAccount> of <AccountService>", true},
        ChangeFailureCase{
            "delete",
            [](AccountService& s, const core::Context& ctx) { return s.DeleteAccount(ctx, "u1"); },
            [](MockRepository& r, const core::Error& e) {
              EXPECT_CALL(r, Delete(_, "u1")).WillOnce(Return(core::Fail(e)));
            },
            "failed to delete account on <DeleteAccount> of <AccountService>", true},
        ChangeFailureCase{
            "set_status",
            [](AccountService& s, const core::Context& ctx) {
              return s.SetVerificationStatus(ctx, "u1", "org");
            },
            [](MockRepository& r, const core::Error& e) {
              EXPECT_CALL(r, SetStatus(_, "u1", "org")).WillOnce(Return(core::Fail(e)));
            },
            "failed to set status on <SetVerificationStatus> of <AccountService>", false},
        ChangeFailureCase{
            "update_name",
            [](AccountService& s, const core::Context& ctx) {
              return s.UpdateAccountName(ctx, "u1", models::Name{});
            },
            [](MockRepository& r, const core::Error& e) {
              // The name is left open here because ChangeTest already compares it field by field;
              // only the error's way back matters.
              EXPECT_CALL(r, UpdateName(_, "u1", _)).WillOnce(Return(core::Fail(e)));
            },
            "failed to update account name on <UpdateAccountName> of <AccountService>", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace customer::domain::account
