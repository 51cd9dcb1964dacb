/*
 * Calls the handlers of AccountController directly, with no server or router, and checks the
 * status, the JSON body and the log line they give. RequestFrom and ListRequest put on a request
 * what would have been done to it before the controller: identity, path parameter, parsed body,
 * query values. The fixture joins the controller to a captured log and a strict mock service, so a
 * service call that a test did not announce fails that test; the refusal tests rely on this
 * instead of stating it. Handlers with a shared behaviour run through tables of cases whose call
 * member picks the handler. The last test puts a real service over a mock store in place of the
 * mock service.
 */
#include "api/rest/account_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "domain/account/account_service.h"
#include "support/locked_log.h"
#include "support/mocks.h"

namespace customer::api::rest {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::Return;
using ::testing::StartsWith;
using ::testing::StrictMock;

using MockService = testing::MockAccountService;

// Dereferences the parse result without a check, so the text passed in has to be a timestamp that
// parses.
models::Timestamp At(const char* text) { return *models::ParseRFC3339(text); }

// Has to stay in step with kNewAccountJSON, which repeats the ID, the status and both dates. The
// user is the one part that varies, and the JSON holds "u1", so compare against it only accounts
// built for "u1".
models::Account NewAccount(std::string user_id) {
  models::Account account;
  account.ID = "65a1b2c3d4e5f6a7b8c9d0e1";
  account.UserID = std::move(user_id);
  account.Status = "no";
  // The milliseconds are not zero, so an answer that dropped the fraction would no longer equal
  // the expected JSON.
  account.CreatedAt = At("2024-01-02T03:04:05.678Z");
  account.UpdatedAt = account.CreatedAt;
  return account;
}

// The JSON a new account is answered with: empty cart, wallet of zeros, empty name.
constexpr const char* kNewAccountJSON = R"({
  "id": "65a1b2c3d4e5f6a7b8c9d0e1", "userId": "u1", "cart": [],
  "wallet": {"cash": 0, "currency": "", "spent": 0, "purchasesAmount": 0, "money": 0,
             "lastPaymentId": ""},
  "name": {}, "status": "no", "isDeleted": false,
  "createdAt": "2024-01-02T03:04:05.678Z", "updatedAt": "2024-01-02T03:04:05.678Z"})";

// The manager flag is what separates a 403 from a served request on the manager routes; the token
// text is the same for both kinds of caller.
http::Identity Caller(std::string user_id, bool manager) {
  return http::Identity{std::move(user_id), "token", {}, manager};
}

// Passing std::nullopt as identity gives a request that carries no caller. An empty body adds
// nothing: no Content-Type header, no parsed JSON and no raw body.
http::Request RequestFrom(const char* method, const char* target,
                          std::optional<http::Identity> identity, std::string body = {},
                          std::string content_type = "application/json") {
  http::Request request(method, target);
  if (identity) request.SetIdentity(*identity);
  // The validator hands the decoded path parameter and the parsed body to the controller.
  const std::string_view path(target);
  // The prefix is nine characters long, so "/account/u2" gives the userId "u2". "/account" and
  // "/accounts" lack the second slash and get no path parameter.
  if (path.starts_with("/account/")) {
    request.SetPathParams(
        {{"userId", std::string(path.substr(std::string_view("/account/").size()))}});
  }
  if (!body.empty()) {
    request.AddHeader("Content-Type", std::move(content_type));
    // With an error code the parser reports bad input instead of throwing, so a body such as
    // "firstname=Ivan" still makes a request, just one without a parsed JSON body.
    boost::system::error_code ec;
    auto parsed = boost::json::parse(body, ec);
    if (!ec) request.SetJSONBody(std::move(parsed));
    // Moved last, because the parser above still has to read the text.
    request.SetBody(std::move(body));
  }
  return request;
}

// A manager's GET /accounts with the query values the validator converted.
http::Request ListRequest(std::optional<std::int64_t> page, std::optional<std::int64_t> limit) {
  // The caller is a manager, so the role check passes and the list tests reach the handling of
  // page and limit.
  auto request = RequestFrom("GET", "/accounts", Caller("m1", true));
  // An absent value leaves the parameter unset, which is a different case from a parameter of
  // zero; the pagination table covers both.
  if (page) request.SetParam("page", *page);
  if (limit) request.SetParam("limit", *limit);
  return request;
}

// The content type is checked with EXPECT because ASSERT cannot be used in a function that returns
// a value. A body that is not JSON makes the parser throw, which GoogleTest reports as a failure
// of the running test.
boost::json::value BodyOf(const http::Response& response) {
  EXPECT_EQ(response.content_type, "application/json");
  return boost::json::parse(response.body);
}

// Two pairs that start with a string make Boost.JSON build an object here, not an array. Objects
// compare without regard to key order, so the order in the answer does not matter.
boost::json::value ErrorBody(int status, std::string_view message) {
  return {{"statusCode", status}, {"message", message}};
}

// GoogleTest builds a new fixture for each test, so neither log lines nor expectations carry over
// from one to the next.
class AccountControllerTest : public ::testing::Test {
 protected:
  testing::LockedLog log_;
  std::shared_ptr<StrictMock<MockService>> service_ = std::make_shared<StrictMock<MockService>>();
  // Declared last because members are initialised in declaration order and the controller takes
  // the log and the service.
  AccountController controller_{log_.Logger(), service_};
};

// --- construction ---

TEST(AccountControllerConstruction, RefusesMissingDependenciesInOrder) {
  testing::LockedLog log;
  // A controller refused for lack of a logger has none to write to, so the message is looked for
  // in the plain log. The second case has a logger and is expected there too.
  testing::CapturedPlainLog plain;
  // The service passed below is null in both cases. The first case therefore lacks both
  // dependencies and still has to name the logger, which proves that the logger is checked first.
  const std::pair<core::LoggerPtr, const char*> cases[] = {
      {nullptr, "logger is nil on <New (account controller)>"},
      {log.Logger(), "account service is nil on <New (account controller)>"},
  };
  for (const auto& [logger, message] : cases) {
    try {
      AccountController controller(logger, nullptr);
      // Reached only when the constructor did not throw. An exception of a type other than
      // std::invalid_argument passes the handler below and fails the test as well.
      ADD_FAILURE() << "built without a dependency, expected: " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
      EXPECT_TRUE(plain.HasLineEndingWith(message));
    }
  }
}

// --- own routes ---

struct OwnRouteCase {
  // Becomes the last part of the test name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  const char* method;
  // The handler's name as it appears in the log line; the test builds the expected message from
  // it.
  const char* operation;
  std::function<http::Response(AccountController&, const http::Request&)> call;
  // Without this GoogleTest would print a failing case as raw bytes.
  friend void PrintTo(const OwnRouteCase& c, std::ostream* os) { *os << c.name; }
};

const OwnRouteCase kOwnRoutes[] = {
    {"get", "GET", "GetAccount",
     [](AccountController& c, const http::Request& r) { return c.GetAccount(r); }},
    {"create", "POST", "CreateAccount",
     [](AccountController& c, const http::Request& r) { return c.CreateAccount(r); }},
    {"remove", "DELETE", "RemoveAccount",
     [](AccountController& c, const http::Request& r) { return c.RemoveAccount(r); }},
    {"rename", "PATCH", "UpdateAccountName",
     [](AccountController& c, const http::Request& r) { return c.UpdateAccountName(r); }},
};

class OwnRouteTest : public AccountControllerTest,
                     public ::testing::WithParamInterface<OwnRouteCase> {};

// The four handlers take the user from the identity, so a request without one has to stop before
// the service. The strict mock has no expectations here and would fail the test on a call.
TEST_P(OwnRouteTest, WithoutATokenUserIDAnswers400) {
  const auto& c = GetParam();
  auto response = c.call(controller_, RequestFrom(c.method, "/account", std::nullopt));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(BodyOf(response), ErrorBody(400, "failed to convert jwt payload to string: "));
  // For the "get" case this gives "failed to convert jwt payload to string on <GetAccount> of
  // <AccountController>".
  const std::string msg = std::string("failed to convert jwt payload to string on <") +
                          c.operation + "> of <AccountController>";
  // Comparing with an empty object asks for a line that carries no fields.
  EXPECT_EQ(log_.FieldsOf(msg), boost::json::value(boost::json::object{}));
}

// The case name replaces the default index, giving for example
// Routes/OwnRouteTest.WithoutATokenUserIDAnswers400/get, which can be used in a test filter.
INSTANTIATE_TEST_SUITE_P(Routes, OwnRouteTest, ::testing::ValuesIn(kOwnRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountControllerTest, GetAccountAnswersTheCallersAccount) {
  // The target "/account" holds no user, so the "u1" expected here can come only from the caller's
  // identity.
  EXPECT_CALL(*service_, GetAccountByUserID(_, "u1")).WillOnce(Return(NewAccount("u1")));
  auto response = controller_.GetAccount(RequestFrom("GET", "/account", Caller("u1", false)));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(BodyOf(response), boost::json::parse(kNewAccountJSON));
}

TEST_F(AccountControllerTest, GetAccountAnswersTheStoreErrorByKind) {
  const char* text =
      "failed to find account with <u1> on <FindByUserID> of <AccountRepository>: "
      "mongo: no documents in result";
  // The error has two parts: its kind decides the 404, and its text has to reach the body
  // unchanged.
  EXPECT_CALL(*service_, GetAccountByUserID(_, "u1"))
      .WillOnce(Return(core::Fail(text, core::ErrNotFound)));
  auto response = controller_.GetAccount(RequestFrom("GET", "/account", Caller("u1", false)));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(BodyOf(response), ErrorBody(404, text));
}

TEST_F(AccountControllerTest, CreateAccountAnswersTheNewAccountOrTheConflict) {
  EXPECT_CALL(*service_, CreateAccountByUserID(_, "u1")).WillOnce(Return(NewAccount("u1")));
  auto created = controller_.CreateAccount(RequestFrom("POST", "/account", Caller("u1", false)));
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(BodyOf(created), boost::json::parse(kNewAccountJSON));

  const char* conflict =
      "failed to create account with <u1> on <CreateAccountByUserID> of <AccountService>: "
      "record already exist";
  // Set after the first call on purpose. GoogleMock tries the newest matching expectation first,
  // so with both set up front the first request would get the conflict, and the second would hit
  // an expectation already used up.
  EXPECT_CALL(*service_, CreateAccountByUserID(_, "u1"))
      .WillOnce(Return(core::Fail(conflict, core::ErrConflict)));
  auto second = controller_.CreateAccount(RequestFrom("POST", "/account", Caller("u1", false)));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(BodyOf(second), ErrorBody(409, conflict));
}

TEST_F(AccountControllerTest, RemoveAccountAnswersTheSoftDeletedAccount) {
  auto removed = NewAccount("u1");
  removed.Deleted = true;
  // kNewAccountJSON has no "deletedAt", and the tests that use it compare the whole body, so the
  // key belongs in the answer only once a deletion time is set.
  removed.DeletedAt = At("2024-02-03T04:05:06.007Z");
  EXPECT_CALL(*service_, RemoveAccount(_, "u1")).WillOnce(Return(removed));
  auto response = controller_.RemoveAccount(RequestFrom("DELETE", "/account", Caller("u1", false)));
  EXPECT_EQ(response.status, 200);
  auto body = BodyOf(response);
  EXPECT_EQ(body.at("isDeleted"), true);
  EXPECT_EQ(body.at("deletedAt"), "2024-02-03T04:05:06.007Z");
}

// --- renaming ---

struct RenameCase {
  const char* name;
  std::string body;
  // The initialisers in the table are positional, in the order middle, first, organisation, second
  // name. That is not the order of the keys in the JSON bodies: {"", "Ivan", "", ""} stands for a
  // first name alone.
  models::Name expected;
  friend void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }
};

class RenameTest : public AccountControllerTest,
                   public ::testing::WithParamInterface<RenameCase> {};

// Every part the body leaves out is sent as empty, so the store clears it.
TEST_P(RenameTest, SendsTheWholeNameToTheService) {
  const auto& c = GetParam();
  auto renamed = NewAccount("u1");
  renamed.Name = c.expected;
  // The whole name is compared, so a part missing from the body has to arrive as an empty string
  // and a part put in the wrong member is caught.
  EXPECT_CALL(*service_, UpdateAccountName(_, "u1", Eq(c.expected))).WillOnce(Return(renamed));
  auto response =
      controller_.UpdateAccountName(RequestFrom("PATCH", "/account", Caller("u1", false), c.body));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(BodyOf(response).at("name"), boost::json::value_from(c.expected));
}

// The last three cases meet in the same result: an empty object, no body and a body with unknown
// keys are each accepted and sent on as an empty name, not refused.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RenameTest,
    ::testing::Values(RenameCase{"first_name_only", R"({"firstname":"Ivan"})",
                                 models::Name{"", "Ivan", "", ""}},
                      RenameCase{"all_parts",
                                 R"({"firstname":"Ivan","middlename":"Petrovich",)"
                                 R"("secondname":"Sidorov","orgname":"OOO Romashka"})",
                                 models::Name{"Petrovich", "Ivan", "OOO Romashka", "Sidorov"}},
                      RenameCase{"empty_object", "{}", models::Name{}},
                      RenameCase{"no_body", "", models::Name{}},
                      RenameCase{"unknown_keys_ignored", R"({"nickname":"x"})", models::Name{}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadBodyCase {
  const char* name;
  std::string body;
  std::string content_type;
  // Just the beginning is compared, so the detail that the binder adds after "Unmarshal type
  // error: " can change without breaking the cases.
  std::string message_start;
  friend void PrintTo(const BadBodyCase& c, std::ostream* os) { *os << c.name; }
};

// The first two bodies are valid JSON of the wrong shape, so RequestFrom attaches them parsed and
// the binder complains about the type. The third does not parse, and its media type is what the
// binder refuses.
const BadBodyCase kBadNameBodies[] = {
    // A malformed body never reaches the controller: the validator refuses it.
    {"wrong_type", R"({"firstname":5})", "application/json",
     "failed to bind json: code=400, message=Unmarshal type error: "},
    {"not_an_object", R"(["Ivan"])", "application/json",
     "failed to bind json: code=400, message=Unmarshal type error: "},
    {"not_json", "firstname=Ivan", "text/plain",
     "failed to bind json: code=415, message=Unsupported Media Type"},
};

class RenameBadBodyTest : public AccountControllerTest,
                          public ::testing::WithParamInterface<BadBodyCase> {};

TEST_P(RenameBadBodyTest, AnswersTheBindFailureWithoutCallingTheService) {
  const auto& c = GetParam();
  auto response = controller_.UpdateAccountName(
      RequestFrom("PATCH", "/account", Caller("u1", false), c.body, c.content_type));
  // The answer is 500 even though the message carries the binder's own code, 400 or 415. The
  // currency controller answers 400 for the same kind of failure.
  EXPECT_EQ(response.status, 500);
  auto body = BodyOf(response);
  EXPECT_EQ(body.at("statusCode"), 500);
  EXPECT_THAT(std::string(body.at("message").as_string()), StartsWith(c.message_start));
  auto fields =
      log_.FieldsOf("failed to bind json request on <UpdateAccountName> of <AccountController>");
  // An ASSERT, because the lookup of "error" below needs an object.
  ASSERT_TRUE(fields.is_object());
  // The log field holds the binder's error without the prefix that the answer puts before it.
  // Cutting the 21 characters of "failed to bind json: " leaves a text that starts with "code=400"
  // or "code=415".
  EXPECT_THAT(std::string(fields.at("error").as_string()),
              StartsWith(c.message_start.substr(std::string("failed to bind json: ").size())));
}

INSTANTIATE_TEST_SUITE_P(Bodies, RenameBadBodyTest, ::testing::ValuesIn(kBadNameBodies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountControllerTest, RenameFailureIsLoggedAndAnswered) {
  const char* text =
      "failed to change name of account <u1> on <UpdateName> of "
      "<AccountRepository>: mongo: no documents in result";
  // The name is left open with a wildcard because this test is about the failure; the rename cases
  // above check what is sent.
  EXPECT_CALL(*service_, UpdateAccountName(_, "u1", _))
      .WillOnce(Return(core::Fail(text, core::ErrNotFound)));
  auto response = controller_.UpdateAccountName(
      RequestFrom("PATCH", "/account", Caller("u1", false), R"({"orgname":"x"})"));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(BodyOf(response), ErrorBody(404, text));
  // The same text has to appear in the answer and in the "error" field, so a reply can be matched
  // to its log line.
  EXPECT_EQ(
      log_.FieldsOf("failed to update account name on <UpdateAccountName> of <AccountController>"),
      boost::json::value({{"error", text}}));
}

// --- manager routes ---

struct ManagerRouteCase {
  const char* name;
  const char* method;
  // RequestFrom takes the path user from this, so a user in the target has to be the one that the
  // expect member names.
  const char* target;
  const char* operation;
  // Stays empty for the handlers that read no body; RequestFrom then attaches none.
  std::string body;
  std::function<http::Response(AccountController&, const http::Request&)> call;
  // What a manager's request makes the service do.
  std::function<void(MockService&)> expect;
  friend void PrintTo(const ManagerRouteCase& c, std::ostream* os) { *os << c.name; }
};

// Both manager tests run over this table. The refusal test ignores the expect member, while the
// other test runs it first and then looks for "u2" in the answer, so each case has to make the
// mock return an account of "u2".
const ManagerRouteCase kManagerRoutes[] = {
    {"get_direct", "GET", "/account/u2", "GetDirectAccount", "",
     [](AccountController& c, const http::Request& r) { return c.GetDirectAccount(r); },
     [](MockService& s) {
       EXPECT_CALL(s, GetAccountByUserID(_, "u2")).WillOnce(Return(NewAccount("u2")));
     }},
    {"set_status", "PATCH", "/account/u2", "SetVerificationStatus", R"({"status":"nko"})",
     [](AccountController& c, const http::Request& r) { return c.SetVerificationStatus(r); },
     [](MockService& s) {
       EXPECT_CALL(s, SetVerificationStatus(_, "u2", "nko")).WillOnce(Return(NewAccount("u2")));
     }},
    {"remove_direct", "DELETE", "/account/u2", "RemoveDirectAccount", "",
     [](AccountController& c, const http::Request& r) { return c.RemoveDirectAccount(r); },
     [](MockService& s) {
       EXPECT_CALL(s, RemoveAccount(_, "u2")).WillOnce(Return(NewAccount("u2")));
     }},
    {"list", "GET", "/accounts", "GetAccounts", "",
     [](AccountController& c, const http::Request& r) { return c.GetAccounts(r); },
     [](MockService& s) {
       // The list has no user in its path, so "u2" is put into a record to satisfy the check
       // shared with the other cases.
       models::PaginationResponse<models::Account> page;
       page.TotalPages = 1;
       page.Records = {NewAccount("u2")};
       // The request made from this case has no page or limit, so the defaults of page 1 and limit
       // 100 are expected.
       EXPECT_CALL(s, GetAccountsList(_, Optional(models::Pagination{1, 100})))
           .WillOnce(Return(page));
     }},
};

class ManagerRouteTest : public AccountControllerTest,
                         public ::testing::WithParamInterface<ManagerRouteCase> {};

TEST_P(ManagerRouteTest, NonManagerIsRefusedWith403BeforeTheService) {
  const auto& c = GetParam();
  // A caller without the role and a request without an identity must get the same 403; the second
  // is not answered with the 400 of the own routes.
  for (const auto& identity :
       {std::optional<http::Identity>(Caller("u1", false)), std::optional<http::Identity>()}) {
    auto response = c.call(controller_, RequestFrom(c.method, c.target, identity, c.body));
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(BodyOf(response),
              ErrorBody(403, std::string("manager role required on <") + c.operation +
                                 "> of <AccountController>: no access"));
  }
  const std::string msg =
      std::string("caller is not a manager on <") + c.operation + "> of <AccountController>";
  // The "u1" comes from the first of the two requests, as the second has no identity to take a
  // user from.
  EXPECT_EQ(log_.FieldsOf(msg), boost::json::value({{"userID", "u1"}}));
}

TEST_P(ManagerRouteTest, ManagerReachesTheServiceWithThePathUser) {
  const auto& c = GetParam();
  // Has to run before the handler, since the strict mock fails a call that arrives ahead of its
  // expectation.
  c.expect(*service_);
  auto response = c.call(controller_, RequestFrom(c.method, c.target, Caller("m1", true), c.body));
  EXPECT_EQ(response.status, 200) << response.body;
  // A substring is enough for both shapes of answer: the account itself, and a page with the
  // account inside "records". It relies on JSON written without spaces.
  EXPECT_THAT(response.body, HasSubstr(R"("userId":"u2")"));
}

INSTANTIATE_TEST_SUITE_P(Routes, ManagerRouteTest, ::testing::ValuesIn(kManagerRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountControllerTest, GetDirectAccountForAUserWithoutAccountAnswers404) {
  const char* text =
      "failed to find account with <u9> on <FindByUserID> of <AccountRepository>: "
      "mongo: no documents in result";
  // The caller is "m1" and the path names "u9", so this also shows that the lookup uses the path
  // user and not the manager's own ID.
  EXPECT_CALL(*service_, GetAccountByUserID(_, "u9"))
      .WillOnce(Return(core::Fail(text, core::ErrNotFound)));
  auto response =
      controller_.GetDirectAccount(RequestFrom("GET", "/account/u9", Caller("m1", true)));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(BodyOf(response), ErrorBody(404, text));
}

// --- verification status ---

struct MissingStatusCase {
  const char* name;
  std::string body;
  friend void PrintTo(const MissingStatusCase& c, std::ostream* os) { *os << c.name; }
};

// Covers the bodies that bind without an error but leave no status. A missing key, an explicit
// null, a null document and no body at all end in one and the same answer.
class MissingStatusTest : public AccountControllerTest,
                          public ::testing::WithParamInterface<MissingStatusCase> {};

TEST_P(MissingStatusTest, AnswersBadRequestAndStoresNothing) {
  auto response = controller_.SetVerificationStatus(
      RequestFrom("PATCH", "/account/u2", Caller("m1", true), GetParam().body));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(BodyOf(response), ErrorBody(400, "failed to set status: status is required"));
  // The logged user is "u2", whose status was to be set, not the manager "m1" who asked for it.
  EXPECT_EQ(log_.FieldsOf("status is missing on <SetVerificationStatus> of <AccountController>"),
            boost::json::value({{"userID", "u2"}}));
}

INSTANTIATE_TEST_SUITE_P(Bodies, MissingStatusTest,
                         ::testing::Values(MissingStatusCase{"no_body", ""},
                                           MissingStatusCase{"empty_object", "{}"},
                                           MissingStatusCase{"null_status", R"({"status":null})"},
                                           MissingStatusCase{"json_null", "null"},
                                           MissingStatusCase{"other_keys", R"({"state":"org"})"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A status of the wrong type fails in the binder and gives 500, whereas a missing status passes
// the binder and gives 400.
TEST_F(AccountControllerTest, SetVerificationStatusBindFailureIs500) {
  auto response = controller_.SetVerificationStatus(
      RequestFrom("PATCH", "/account/u2", Caller("m1", true), R"({"status":1})"));
  EXPECT_EQ(response.status, 500);
  EXPECT_THAT(std::string(BodyOf(response).at("message").as_string()),
              StartsWith("failed to bind json: code=400, message=Unmarshal type error: "));
  EXPECT_TRUE(
      log_.FieldsOf("failed to bind json request on <SetVerificationStatus> of <AccountController>")
          .is_object());
}

TEST_F(AccountControllerTest, SetVerificationStatusFailureIsLoggedAndAnswered) {
  const char* text =
      "failed to set status <org> to account <u2> on <SetStatus> of "
      "<AccountRepository>: mongo: no documents in result";
  EXPECT_CALL(*service_, SetVerificationStatus(_, "u2", "org"))
      .WillOnce(Return(core::Fail(text, core::ErrNotFound)));
  auto response = controller_.SetVerificationStatus(
      RequestFrom("PATCH", "/account/u2", Caller("m1", true), R"({"status":"org"})"));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(BodyOf(response), ErrorBody(404, text));
  // The line is expected to carry the error alone, without the user; here the user can be read
  // from the error text.
  EXPECT_EQ(log_.FieldsOf("failed set status on <SetVerificationStatus> of <AccountController>"),
            boost::json::value({{"error", text}}));
}

// --- the account list ---

struct PaginationCase {
  const char* name;
  // std::nullopt means that the query did not hold the parameter, while a number, zero included,
  // was sent by the client.
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  models::Pagination expected;
  friend void PrintTo(const PaginationCase& c, std::ostream* os) { *os << c.name; }
};

class AccountsPaginationTest : public AccountControllerTest,
                               public ::testing::WithParamInterface<PaginationCase> {};

TEST_P(AccountsPaginationTest, NormalisesPageAndLimit) {
  const auto& c = GetParam();
  // The service takes the pagination as an optional; Optional fails on an empty one, so the
  // controller has to pass a value even when the query held neither parameter.
  EXPECT_CALL(*service_, GetAccountsList(_, Optional(c.expected)))
      .WillOnce(Return(models::PaginationResponse<models::Account>{}));
  auto response = controller_.GetAccounts(ListRequest(c.page, c.limit));
  EXPECT_EQ(response.status, 200);
  // A page without records is answered with an empty array, not with null or a missing key.
  EXPECT_EQ(BodyOf(response), boost::json::parse(R"({"totalPages":0,"records":[]})"));
}

// A page below 1 becomes 1, and a limit of 0 or above 100 becomes 100; values in range pass
// unchanged. So page -3 with limit 20 gives {1, 20}, and page 2 with limit 101 gives {2, 100}. The
// two are corrected separately, so a bad page does not reset a good limit.
INSTANTIATE_TEST_SUITE_P(
    Params, AccountsPaginationTest,
    ::testing::Values(PaginationCase{"absent", std::nullopt, std::nullopt, {1, 100}},
                      PaginationCase{"defaults", 1, 100, {1, 100}},
                      PaginationCase{"given", 3, 20, {3, 20}},
                      PaginationCase{"page_zero", 0, 20, {1, 20}},
                      PaginationCase{"negative_page", -3, 20, {1, 20}},
                      PaginationCase{"limit_zero", 2, 0, {2, 100}},
                      PaginationCase{"limit_above_hundred", 2, 101, {2, 100}},
                      PaginationCase{"limit_five_hundred", 2, 500, {2, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountControllerTest, GetAccountsAnswersTotalsAndRecords) {
  models::PaginationResponse<models::Account> page;
  // Three pages with a single record do not add up by design of the test data: the controller has
  // to pass on the service's total and not work it out from the records.
  page.TotalPages = 3;
  page.Records = {NewAccount("u1")};
  EXPECT_CALL(*service_, GetAccountsList(_, _)).WillOnce(Return(page));
  auto response = controller_.GetAccounts(ListRequest(3, 100));
  EXPECT_EQ(response.status, 200);
  // The account's JSON is placed inside the array as text and the whole is then parsed, so the
  // line breaks in the constant do not affect the comparison.
  EXPECT_EQ(BodyOf(response), boost::json::parse(std::string(R"({"totalPages":3,"records":[)") +
                                                 kNewAccountJSON + "]}"));
}

TEST_F(AccountControllerTest, GetAccountsWithAnUnreachablePageAnswers400) {
  // A real service, so the page arithmetic itself is what answers; the store must not be
  // asked for the page.
  auto store = std::make_shared<StrictMock<testing::MockAccountRepository>>();
  // Counting is allowed any number of times, including none, so the test does not fix whether the
  // service counts before it refuses. Another call on the strict store fails the test.
  EXPECT_CALL(*store, CountAll(_)).Times(::testing::AnyNumber()).WillRepeatedly(Return(1));
  auto service = std::make_shared<domain::account::AccountServiceImpl>(
      log_.Logger(), store, std::make_shared<StrictMock<testing::MockAuthClient>>());
  AccountController controller(log_.Logger(), service);
  // The largest 64-bit page passes the controller's correction, since it is above 1. Skipping the
  // pages before it would take (9223372036854775807 - 1) * 100 records, which does not fit in 64
  // bits, so the service has to refuse it as an invalid argument.
  const std::int64_t page = std::numeric_limits<std::int64_t>::max();
  auto response = controller.GetAccounts(ListRequest(page, 100));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(BodyOf(response),
            ErrorBody(400,
                      "page <9223372036854775807> with limit <100> cannot be read on "
                      "<GetAccountsList> of <AccountService>: invalid arguments"));
}

}  // namespace
}  // namespace customer::api::rest
