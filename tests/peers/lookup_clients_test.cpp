/*
 * Runs the user lookup and the verification lookup against a local stub server and checks what
 * goes out, what comes back and what is logged. Each client is wrapped in a Lookup record, so one
 * test body serves both: it calls the lookup, then compares the request the stub recorded, the
 * record or error returned, and the parsed log entries. A Scenario supplies the stub's answer
 * together with the error kind and wording expected for it. Other tests cover calls that fail
 * before an HTTP answer, ids holding a slash, decoding of full records, and construction with a
 * null logger.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers/auth_client.h"
#include "peers/verification_client.h"
#include "support/child_process.h"
#include "support/matchers.h"
#include "support/stub_http_server.h"

namespace customer::peers {
namespace {

using customer::testing::StubHTTPServer;
using Reply = StubHTTPServer::Reply;

constexpr const char* kJSON = "application/json";

// Log entries of one test, parsed.
class LockedLog {
 public:
  // The sink keeps a raw `this`, so the log has to outlive every use of the logger. Each line must
  // be one JSON object: parse() and as_object() throw on anything else.
  core::LoggerPtr Logger() {
    core::Logger::Options options;
    options.sink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      entries_.push_back(boost::json::parse(line).as_object());
    };
    return std::make_shared<core::Logger>(options);
  }
  // Copies under the lock, so a test can go through the result while the sink is free to append.
  std::vector<boost::json::object> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  // Mutable because Entries() is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<boost::json::object> entries_;
};

// An absent key and a value that is not a string both give "<missing>", so a wrong entry shows up
// as a failed comparison, not as an exception.
std::string Text(const boost::json::object& entry, std::string_view key) {
  const auto* value = entry.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : "<missing>";
}

// One of the two lookups, driven the same way: what differs is only its names and record.
struct Lookup {
  // Becomes part of the gtest test name, so it may hold only letters, digits and underscores.
  const char* name;
  // Operation, component and request are pasted into the expected texts: "failed to request get
  // user with <u1> on <GetUser> of <AuthClient>: ".
  std::string operation;
  std::string component;
  std::string request;
  std::string path;  // where the local peer serves the records
  // Calls the lookup against `base_url`; gives the record's "_id" or the error.
  std::function<core::Result<std::string>(core::LoggerPtr, std::string base_url,
                                          const std::string& id)>
      call;
};

const Lookup kAuth{"Auth",
                   "GetUser",
                   "AuthClient",
                   "get user",
                   "/user",
                   [](core::LoggerPtr logger, std::string base_url,
                      const std::string& id) -> core::Result<std::string> {
                     // The client is a temporary that lives just for this call; the returned
                     // result owns what the lambda reads afterwards.
                     auto user =
                         HTTPAuthClient(std::move(logger), AuthClientSettings{std::move(base_url)})
                             .GetUser(core::Context::Background(), id);
                     // The error is handed on unchanged, because the tests check its exact kind
                     // and text.
                     if (!user) return core::Fail(user.error());
                     return user->ID;
                   }};

const Lookup kVerification{"Verification",
                           "GetVerification",
                           "VerificationClient",
                           "get verification",
                           "/verification",
                           [](core::LoggerPtr logger, std::string base_url,
                              const std::string& id) -> core::Result<std::string> {
                             // Same steps as in kAuth; reducing the record to its ID gives both
                             // lambdas one signature despite their different record types.
                             const VerificationClientSettings urls{std::move(base_url)};
                             auto verification =
                                 HTTPVerificationClient(std::move(logger), urls)
                                     .GetVerification(core::Context::Background(), id);
                             if (!verification) return core::Fail(verification.error());
                             return verification->ID;
                           }};

struct Scenario {
  const char* name;
  Reply reply;
  // A pointer, so that one field holds both the expected kind and the success case.
  const core::ErrorType* kind;  // nullptr for success
  // For an error answer, the peer's message; for a failed call, a part of the cause.
  std::string detail;
  // True when the peer's error body decodes and its message is reported; false when the call
  // itself fails. It picks the wording to check, since ErrInternalError occurs with both.
  bool error_answer = false;
};

// The leading `::` matters: inside customer::peers a bare `testing` means customer::testing, where
// ErrorIs and IsOkAndHolds are looked up.
class LookupTest : public ::testing::TestWithParam<std::tuple<Lookup, Scenario>> {};

TEST_P(LookupTest, MapsTheAnswerToARecordOrAnErrorOfADefiniteKind) {
  const auto& [lookup, scenario] = GetParam();
  // The handler refers to the scenario, which gtest keeps for the whole test, so the capture by
  // reference holds as long as the server runs.
  StubHTTPServer server([&](const auto&) { return scenario.reply; });
  LockedLog log;
  const auto result = lookup.call(log.Logger(), server.BaseURL() + lookup.path, "u1");

  const auto requests = server.Requests();
  // Exactly one request also means that an error answer is not retried. It is an ASSERT because
  // requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, lookup.path + "/u1");
  // Sent even though a GET has no body here. at() throws if the header is absent, which fails the
  // test as well.
  EXPECT_EQ(requests[0].headers.at("content-type"), kJSON);
  // Neither lookup takes a token, so no authorization header may appear.
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);

  // A success must leave the log empty. The return is needed because the checks below read
  // result.error(), which exists only on failure.
  if (scenario.kind == nullptr) {
    EXPECT_THAT(result, testing::IsOkAndHolds("u1"));
    EXPECT_TRUE(log.Entries().empty());
    return;
  }
  ASSERT_THAT(result, testing::ErrorIs(*scenario.kind));
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Text(entries[0], "level"), "error");
  EXPECT_EQ(Text(entries[0], "userID"), "u1");
  // For the auth lookup this gives "on <GetUser> of <AuthClient>".
  const std::string where = "on <" + lookup.operation + "> of <" + lookup.component + ">";
  if (scenario.error_answer) {
    // The error text carries the id inline, while the log message leaves it out and has it in the
    // userID field. For NotFound the full text is "failed request with <u1> on <GetUser> of
    // <AuthClient>: user not found".
    EXPECT_EQ(result.error().Text(), "failed request with <u1> " + where + ": " + scenario.detail);
    EXPECT_EQ(Text(entries[0], "msg"), "failed request " + where);
    EXPECT_EQ(Text(entries[0], "error"), scenario.detail);
  } else {
    const std::string prefix = "failed to request " + lookup.request + " with <u1> " + where + ": ";
    EXPECT_TRUE(result.error().Text().starts_with(prefix)) << result.error().Text();
    // Only a part is searched for, since the rest of the cause comes from the parser or decoder
    // and its wording is not fixed here.
    EXPECT_NE(result.error().Text().find(scenario.detail), std::string::npos);
    EXPECT_EQ(Text(entries[0], "msg"), "failed to request " + lookup.request + " " + where);
    EXPECT_NE(Text(entries[0], "error").find(scenario.detail), std::string::npos);
  }
}

// Builds the JSON error body of a peer. Only "message" reaches the expected texts; the constant
// "reason" under "error" appears in none of them.
Reply PeerError(int status, const char* message) {
  return Reply{status, kJSON,
               boost::json::serialize(boost::json::object{
                   {"statusCode", status}, {"error", "reason"}, {"message", message}})};
}

// Combine pairs each lookup with each scenario, 2 x 10 = 20 tests. Statuses 400, 403, 404 and 501
// have kinds of their own; 401, 418 and 500 all map to ErrInternalError, yet still report the
// peer's message.
INSTANTIATE_TEST_SUITE_P(
    Answers, LookupTest,
    ::testing::Combine(
        ::testing::Values(kAuth, kVerification),
        ::testing::Values(
            Scenario{"Found", Reply{200, kJSON, R"({"_id":"u1"})"}, nullptr, ""},
            Scenario{"NotFound", PeerError(404, "user not found"), &core::ErrNotFound,
                     "user not found", true},
            Scenario{"BadRequest", PeerError(400, "bad id"), &core::ErrInvalidArgs, "bad id", true},
            Scenario{"Forbidden", PeerError(403, "nope"), &core::ErrNoAccess, "nope", true},
            Scenario{"NotImplemented", PeerError(501, "later"), &core::ErrMethodNotImplemented,
                     "later", true},
            Scenario{"Unauthorized", PeerError(401, "who"), &core::ErrInternalError, "who", true},
            Scenario{"Teapot", PeerError(418, "tea"), &core::ErrInternalError, "tea", true},
            Scenario{"ServerErrorWithBody", PeerError(500, "db down"), &core::ErrInternalError,
                     "db down", true},
            // An HTML page does not decode, so it is a failed call, not an error answer.
            Scenario{"ServerErrorAsHTML", Reply{500, "text/html", "<html>502</html>"},
                     &core::ErrInternalError, "syntax error"},
            Scenario{"RecordOfWrongShape", Reply{200, kJSON, R"({"_id":7})"},
                     &core::ErrInternalError, "\"_id\" is not a string"})),
    [](const auto& info) {
      // Joins both names, giving "AuthNotFound" for example; gtest requires the results to be
      // unique within the suite.
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

class LookupFailureTest : public ::testing::TestWithParam<Lookup> {};

// No stub is started, so the call ends without any HTTP answer and the cause has to name the
// method and the full URL.
TEST_P(LookupFailureTest, UnreachablePeerIsAnInternalErrorWithTheConnectionCause) {
  const auto& lookup = GetParam();
  LockedLog log;
  const std::string base =
      "http://127.0.0.1:" + std::to_string(customer::testing::FreePort()) + lookup.path;
  const auto result = lookup.call(log.Logger(), base, "u1");
  ASSERT_THAT(result, testing::ErrorIs(core::ErrInternalError));
  const std::string cause = "Get \"" + base + "/u1\": ";
  EXPECT_TRUE(result.error().Text().starts_with("failed to request " + lookup.request +
                                                " with <u1> on <" + lookup.operation + "> of <" +
                                                lookup.component + ">: " + cause))
      << result.error().Text();
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  // The log's error field starts directly with the cause; the "failed to request" prefix belongs
  // to the returned error only.
  EXPECT_TRUE(Text(entries[0], "error").starts_with(cause));
}

// The base fails at joining the path, before there is a request. This is the one failure in these
// tests that returns an error and logs nothing.
TEST_P(LookupFailureTest, BaseURLThatDoesNotParseFailsWithoutALogLine) {
  const auto& lookup = GetParam();
  LockedLog log;
  const auto result = lookup.call(log.Logger(), "no scheme here", "u1");
  ASSERT_THAT(result, testing::ErrorIs(core::ErrInternalError));
  EXPECT_TRUE(result.error().Text().starts_with("failed to join path on <" + lookup.operation +
                                                "> of <" + lookup.component +
                                                ">: parse \"no scheme here\": "))
      << result.error().Text();
  EXPECT_TRUE(log.Entries().empty());
}

// The slash within the id must be escaped, or the peer would see two path segments. The base also
// ends in "/", which must not be doubled: "/user/" and "a/b" give "/user/a%2Fb".
TEST_P(LookupFailureTest, IdWithASlashTravelsAsOneSegment) {
  const auto& lookup = GetParam();
  StubHTTPServer server([](const auto&) { return Reply{200, kJSON, R"({"_id":"a/b"})"}; });
  LockedLog log;
  const auto result = lookup.call(log.Logger(), server.BaseURL() + lookup.path + "/", "a/b");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, lookup.path + "/a%2Fb");
}

INSTANTIATE_TEST_SUITE_P(Clients, LookupFailureTest, ::testing::Values(kAuth, kVerification),
                         [](const auto& info) { return std::string(info.param.name); });

// The body has no "email" and no "deletedAt", and it holds an unknown "extra" object; neither may
// make decoding fail.
TEST(AuthClientTest, DecodesTheUserAndLeavesMissingKeysEmpty) {
  StubHTTPServer server([](const auto&) {
    return Reply{200, kJSON,
                 R"({"_id":"u1","login":"ivan","phoneNumber":"+7900","isDeleted":false,
                     "createdAt":"2024-01-02T03:04:05.5Z","updatedAt":"2024-01-02T03:04:05Z",
                     "extra":{"ignored":true}})"};
  });
  const AuthClientSettings urls{server.BaseURL() + "/user"};
  const auto user =
      HTTPAuthClient(LockedLog().Logger(), urls).GetUser(core::Context::Background(), "u1");
  ASSERT_TRUE(user.has_value()) << user.error().Text();
  EXPECT_EQ(user->Login, "ivan");
  EXPECT_EQ(user->PhoneNumber, "+7900");
  EXPECT_EQ(user->Email, "");
  EXPECT_FALSE(user->DeletedAt.has_value());
  // The half second survives a round trip and is printed as ".5", without padding zeros.
  EXPECT_EQ(models::FormatRFC3339(user->CreatedAt), "2024-01-02T03:04:05.5Z");
}

// The lookup is by user id "u1", while the record has its own id "v1". Key styles are mixed in
// this body: "userID", "updated_at" and "taxnumber" must each be matched as written.
TEST(VerificationClientTest, DecodesTheVerification) {
  StubHTTPServer server([](const auto&) {
    return Reply{200, kJSON,
                 R"({"_id":"v1","userID":"u1","accepted":true,"status":"org",
                     "updated_at":"2024-05-06T07:08:09Z","comment":"ok",
                     "files":[{"name":"inn.pdf","url":"https://files/inn.pdf"}],
                     "taxnumber":"7700000000"})"};
  });
  const VerificationClientSettings urls{server.BaseURL() + "/verification"};
  const auto verification = HTTPVerificationClient(LockedLog().Logger(), urls)
                                .GetVerification(core::Context::Background(), "u1");
  ASSERT_TRUE(verification.has_value()) << verification.error().Text();
  EXPECT_EQ(verification->UserID, "u1");
  EXPECT_TRUE(verification->Accepted);
  EXPECT_EQ(verification->TaxNumber, "7700000000");
  // Guards the Files[0] access below.
  ASSERT_EQ(verification->Files.size(), 1u);
  EXPECT_EQ(verification->Files[0].URL, "https://files/inn.pdf");
  EXPECT_EQ(models::FormatRFC3339(verification->UpdatedAt), "2024-05-06T07:08:09Z");
}

TEST(LookupClientsTest, ConstructorsRefuseMissingDependenciesInOrder) {
  const auto logger = LockedLog().Logger();
  // Turns the outcome of a constructor call into text: the message of std::invalid_argument, or
  // "built". An exception of another type is not caught here and fails the test.
  const auto refusal = [](const std::function<void()>& build) -> std::string {
    try {
      build();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "built";
  };
  EXPECT_EQ(refusal([&] { (void)NewAuthClient(nullptr, {"http://auth/user"}); }),
            "logger is nil on <NewAuthClient>");
  // No stub runs in this test, so building a client must not depend on a peer that answers.
  EXPECT_EQ(refusal([&] { (void)NewAuthClient(logger, {"http://auth/user"}); }), "built");
  EXPECT_EQ(refusal([&] { (void)NewVerificationClient(nullptr, {"http://verification"}); }),
            "logger is nil on <NewVerificationClient>");
  EXPECT_EQ(refusal([&] { (void)NewVerificationClient(logger, {"http://verification"}); }),
            "built");
}

}  // namespace
}  // namespace customer::peers
