/*
 * Drives a real HTTP server over loopback TCP and checks what comes back on the wire: matching,
 * security, parameter and body validation, dispatch, limits, metrics, tracing and shutdown. The
 * fixture builds the server from the embedded API document, registers a handler for each
 * documented operation that echoes the request back as JSON, and runs it on a thread of its own.
 * Tests then connect as clients and compare the echoed object or the error text. Derived fixtures
 * override the configuration or route hook, which run before the server listens. Blocking tests
 * replace a handler through a hook and use promises, so that the order of events does not depend
 * on timing.
 */
#include "http/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/http_test_client.h"
#include "http/openapi.h"
#include "http/routes.h"
#include "support/metrics_text.h"
#include "support/wait.h"

namespace customer::http {
namespace {

namespace json = boost::json;
using testing::ClientResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestConnection;

// Accepts "Bearer user-<id>" and "Bearer manager"; refuses everything else the way the real
// token check words its missing-header failure.
core::Result<Identity> FakeAuthenticate(std::atomic<int>& calls, const AuthenticationInput& input) {
  // Counted before any check, so refused attempts count too. A count of zero therefore proves that
  // the server did not call the token check at all.
  ++calls;
  if (input.scheme_name != "Bearer") {
    return core::Fail(fmt::format("security scheme {} != 'Bearer'", input.scheme_name),
                      core::ErrInvalidArgs);
  }
  if (!input.authorization.starts_with("Bearer ")) {
    return core::Fail(
        fmt::format("failed to parse jws from request header: {}", input.authorization),
        core::ErrNoAccess);
  }
  // Seven is the length of "Bearer " with its space, which the check above has established.
  // "Bearer user-u1" gives the token "user-u1", and dropping the five characters of "user-" below
  // leaves the user ID "u1".
  const std::string token(input.authorization.substr(7));
  // The scope "left-over" is planted on purpose: the server must overwrite it with the document's
  // scopes, and a test looks for its absence.
  if (token == "manager") return Identity{"manager-1", token, {"left-over"}, true};
  if (token.starts_with("user-")) return Identity{token.substr(5), token, {"left-over"}, false};
  return core::Fail("token is invalid on <Validate> of <JWT>", core::ErrNoAccess);
}

// Keeps an absent text apart from an empty one: absent becomes JSON null, empty becomes "". Tests
// rely on null to see that no identity reached the handler.
json::value OptionalText(std::optional<std::string_view> text) {
  return text ? json::value(json::string(*text)) : json::value(nullptr);
}
template <typename T>
json::value OptionalValue(const std::optional<T>& value) {
  return value ? json::value(*value) : json::value(nullptr);
}

// Answers every operation of the document with what it received, so tests read over the wire
// what reached the handler.
class EchoServer {
 public:
  // Both hooks are read when a request arrives, not when the routes are registered, so a test may
  // set them after the server has started. Nothing locks them: set a hook before sending the
  // request that uses it, and change it only once the previous answer has been read.
  std::function<Response(const Request&)> on_recent;  // GET /recent
  std::function<Response(const Request&)> on_report;  // POST /sendReport

  static Response Echo(const Request& request) {
    json::object seen;
    seen["operation"] = request.OperationID();
    seen["userID"] = OptionalText(request.UserID());
    seen["accessToken"] = OptionalText(request.AccessToken());
    seen["isManager"] = request.IsManager();
    // An identity without scopes gives an empty array and a request without an identity gives
    // null, so a test can tell a secured operation with no scopes from an open one.
    if (request.Identity()) {
      json::array scopes;
      for (const auto& scope : request.Identity()->scopes) scopes.emplace_back(scope);
      seen["scopes"] = std::move(scopes);
    } else {
      seen["scopes"] = nullptr;
    }
    // The path parameter is merged into a copy of the other parameters, so that one expected
    // object can cover both. A request for /account/a%20b is echoed with params {"userId": "a b"}.
    json::object params = request.Params();
    if (auto user_id = request.PathParam("userId")) params["userId"] = *user_id;
    seen["params"] = std::move(params);
    // The body is echoed as raw text beside its parsed form. Comparing the text shows that
    // validation passed the body on unchanged; the parsed form falls back to null when there is
    // none.
    seen["body"] = request.Body();
    seen["json"] = request.JSONBody().value_or(nullptr);
    return Response::JSON(200, seen);
  }

  // The handlers keep a bare pointer to this object, so it must outlive the server they are
  // registered with. The fixture ensures that by declaring echo_ before server_, since members are
  // destroyed in reverse order.
  void Register(Routes& routes, const openapi::Document& document) {
    for (const auto& operation : document.Operations()) {
      routes.Add(operation.operation_id,
                 [this, id = operation.operation_id](Request& request) -> HandlerResult {
                   // A hook applies when it is set; otherwise the operation falls through to the
                   // plain echo. The operation ID is captured by value because the loop variable
                   // belongs to the document.
                   if (id == "GetRecentTariffs" && on_recent) return on_recent(request);
                   if (id == "SendReport" && on_report) return on_report(request);
                   return Echo(request);
                 });
    }
  }
};

// A running server on a loopback port with the embedded document, the echo operations and
// the fake token check.
class ServerTest : public ::testing::Test {
 protected:
  // The order matters: options are complete before the server is built, routes are added before
  // Listen, which refuses unknown operations, and Listen comes before the thread starts, so that
  // Port() is valid and clients can connect as soon as this returns.
  void SetUp() override {
    auto document = GetSwagger();
    ASSERT_TRUE(document.has_value()) << document.error().Text();
    ServerOptions options;
    options.metrics = metrics_.get();
    // Derived fixtures adjust the options here. The metrics are already in place and could be
    // replaced, whereas the framework log is set afterwards and so stays under the fixture's
    // control.
    Configure(options);
    options.framework_log = [this](std::string_view line) {
      // The server may call this from several of its threads while the test thread reads the log,
      // hence the lock.
      std::lock_guard lock(log_mutex_);
      framework_log_.emplace_back(line);
    };
    auto logger = std::make_shared<core::Logger>(core::Logger::Options{
        .min_level = core::Level::kInfo, .sink = [this](std::string_view line) {
          std::lock_guard lock(log_mutex_);
          // The hook runs with log_mutex_ held. It must not call FrameworkLog() or take that lock
          // itself, because a std::mutex cannot be locked twice by the same thread.
          if (on_log_) on_log_(line);
        }});
    auto server = NewHTTP(
        logger, *document,
        [this](const core::Context&, const AuthenticationInput& input) {
          return FakeAuthenticate(auth_calls_, input);
        },
        options);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    // Set before RegisterRoutes, which dereferences it to list the operations.
    document_ = *document;
    RegisterRoutes(server_->Routes());
    // Port "0" lets the system choose a free port, so that tests running side by side do not
    // collide. Tests learn the chosen one from Port().
    ASSERT_TRUE(server_->Listen("127.0.0.1", "0").has_value());
    // Run occupies this thread until the server is stopped, which is why TearDown stops first and
    // joins second.
    runner_ = std::thread([this] { server_->Run(); });
  }

  // Override to register fewer handlers or none; the operations left out then show how the server
  // answers for a documented operation without a handler.
  virtual void RegisterRoutes(Routes& routes) { echo_->Register(routes, *document_); }
  virtual void Configure(ServerOptions& /*options*/) {}

  void TearDown() override {
    // SetUp may have failed before the server was built, so the pointer is checked. Tests that
    // stop the server themselves come through here a second time, and the result is ignored for
    // that reason too.
    if (server_) {
      (void)server_->Stop(
          core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(30)));
    }
    // Destroying a joinable std::thread terminates the program, so the thread is joined here
    // unless the test has already done it. Joining before Stop would block, as Run would still be
    // serving.
    if (runner_.joinable()) runner_.join();
  }

  // Opens a new connection for this one exchange. Tests about keep-alive, pipelining or partial
  // requests need a TestConnection of their own instead.
  ClientResponse Call(std::string_view method, std::string_view target,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string_view body = {}) {
    TestConnection connection(server_->Port());
    return connection.Exchange(method, target, headers, body);
  }

  // Returns a copy made under the lock, so the caller can inspect it while server threads go on
  // appending.
  std::vector<std::string> FrameworkLog() {
    std::lock_guard lock(log_mutex_);
    return framework_log_;
  }

  static std::pair<std::string, std::string> Token(std::string value) {
    return {"Authorization", "Bearer " + value};
  }
  static std::pair<std::string, std::string> JSONType() {
    return {"Content-Type", "application/json"};
  }

  std::shared_ptr<core::Metrics> metrics_ = std::make_shared<core::Metrics>();
  std::shared_ptr<const openapi::Document> document_;
  std::shared_ptr<EchoServer> echo_ = std::make_shared<EchoServer>();
  // The server's callbacks use the mutex and the logs declared below, which are destroyed before
  // this member. The server therefore has to be stopped in TearDown and cannot be left to its
  // destructor.
  std::unique_ptr<HTTP> server_;
  // Its thread ID is also a test value: with a single I/O thread, inline handlers must run on
  // exactly this thread.
  std::thread runner_;
  std::atomic<int> auth_calls_{0};
  std::mutex log_mutex_;
  std::vector<std::string> framework_log_;
  std::function<void(std::string_view)> on_log_;  // structured log lines, under log_mutex_
};

// Returns a marked description instead of failing when the body has another shape, so the caller's
// comparison fails with the real body in its output.
std::string MessageOf(const ClientResponse& response) {
  json::error_code ec;
  auto value = json::parse(response.body, ec);
  if (ec || !value.is_object()) return "<not a JSON object: " + response.body + ">";
  const auto& object = value.as_object();
  // Exactly one member is accepted. This separates the framework's error body from the
  // controllers', which carries a "statusCode" as well: {"statusCode":501,"message":"..."} comes
  // back as "<not a {message} body: ...>".
  if (object.size() != 1 || !object.contains("message") || !object.at("message").is_string()) {
    return "<not a {message} body: " + response.body + ">";
  }
  return std::string(object.at("message").as_string());
}

// Throws when the body is not a JSON object, which ends the test. Callers with a doubtful answer
// assert the status first, so that the failure shows the body rather than a parse error.
json::object Seen(const ClientResponse& response) {
  auto value = json::parse(response.body);
  return value.as_object();
}

// Requests the framework refuses before any operation runs, with the framework's {message}.
struct RefusalCase {
  // Becomes the suffix of the generated test name, so it must be unique within the table and made
  // of characters GoogleTest accepts there: letters, digits and underscores.
  const char* name;
  const char* method;
  const char* target;
  bool with_token;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status;
  std::string message;
};

class RefusalTest : public ServerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, AnswersFrameworkError) {
  const RefusalCase& c = GetParam();
  auto headers = c.headers;
  // Appended to the case's own headers. A case that brings its own Authorization header, such as
  // OtherScheme, must leave with_token false, or two such headers would be sent.
  if (c.with_token) headers.push_back(Token("user-u1"));
  const auto response = Call(c.method, c.target, headers, c.body);
  EXPECT_EQ(response.status, c.status) << response.body;
  // The whole text is compared, so changing the wording of a validation message is a visible
  // change of the interface and fails here.
  EXPECT_EQ(MessageOf(response), c.message);
}

// The rows go from matching to security, then query values, bodies and finally the binding of
// parameters, whose errors start with "Invalid format for parameter" instead of "parameter ... has
// an error". Commas depend on the parameter: "a,b" is refused for type here, yet reaches the
// handler whole for id in the binding cases below. "/account/" does not count as "/account", nor
// as an account with an empty ID; it matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Validation, RefusalTest,
    ::testing::Values(
        RefusalCase{
            "UnknownPath", "GET", "/nope", true, {}, "", 400, "no matching operation was found"},
        RefusalCase{"EmptyPathParameter",
                    "GET",
                    "/account/",
                    true,
                    {},
                    "",
                    400,
                    "no matching operation was found"},
        RefusalCase{"WrongMethod", "PUT", "/account", true, {}, "", 400, "method not allowed"},
        RefusalCase{"NoToken",
                    "GET",
                    "/account",
                    false,
                    {},
                    "",
                    403,
                    "security requirements failed: failed to parse jws from request header: "},
        RefusalCase{"OtherScheme",
                    "GET",
                    "/account",
                    false,
                    {{"Authorization", "Basic user-u1"}},
                    "",
                    403,
                    "security requirements failed: failed to parse jws from request header: Basic "
                    "user-u1"},
        RefusalCase{"AccountsNeedToken",
                    "GET",
                    "/accounts",
                    false,
                    {},
                    "",
                    403,
                    "security requirements failed: failed to parse jws from request header: "},
        RefusalCase{"MissingRequiredQuery",
                    "PATCH",
                    "/cart",
                    true,
                    {},
                    "",
                    400,
                    "parameter \"id\" in query has an error: value is required but missing"},
        RefusalCase{"EmptyQueryValue",
                    "PATCH",
                    "/cart?id=",
                    true,
                    {},
                    "",
                    400,
                    "parameter \"id\" in query has an error: empty value is not allowed"},
        RefusalCase{"EmptyPage",
                    "GET",
                    "/accounts?page=",
                    true,
                    {},
                    "",
                    400,
                    "parameter \"page\" in query has an error: empty value is not allowed"},
        RefusalCase{"PageNotInteger",
                    "GET",
                    "/accounts?page=abc",
                    true,
                    {},
                    "",
                    400,
                    "parameter \"page\" in query has an error: value \"abc\" is not an integer"},
        RefusalCase{"LimitNotInteger",
                    "GET",
                    "/history?limit=1.5",
                    true,
                    {},
                    "",
                    400,
                    "parameter \"limit\" in query has an error: value \"1.5\" is not an integer"},
        RefusalCase{"RequiredBodyMissing",
                    "POST",
                    "/history/ltv",
                    true,
                    {},
                    "",
                    400,
                    "request body has an error: value is required but missing"},
        RefusalCase{
            "WrongContentType",
            "PATCH",
            "/wallet",
            true,
            {{"Content-Type", "text/plain"}},
            R"({"currency":"USD"})",
            400,
            "request body has an error: header Content-Type has unexpected value \"text/plain\""},
        RefusalCase{"NoContentTypeWithBody",
                    "PATCH",
                    "/wallet",
                    true,
                    {},
                    R"({"currency":"USD"})",
                    400,
                    "request body has an error: header Content-Type has unexpected value \"\""},
        RefusalCase{
            "BodyMissesRequiredKey",
            "POST",
            "/history/ltv",
            true,
            {{"Content-Type", "application/json"}},
            R"({"from":1})",
            400,
            "request body has an error: doesn't match schema: Missing required property 'to'."},
        RefusalCase{
            "BodyOfWrongType",
            "PUT",
            "/currencies",
            true,
            {{"Content-Type", "application/json"}},
            R"({"RUB":true})",
            400,
            "request body has an error: doesn't match schema: Value type not permitted by 'type' "
            "constraint."},
        RefusalCase{
            "ArrayItemOfWrongType",
            "PUT",
            "/currencies",
            true,
            {{"Content-Type", "application/json"}},
            R"(["RUB",7])",
            400,
            "request body has an error: doesn't match schema: [1]: Value type not permitted by "
            "'type' constraint."},
        RefusalCase{"StatusOutsideEnum",
                    "PATCH",
                    "/account/u2",
                    true,
                    {{"Content-Type", "application/json"}},
                    R"({"status":"vip"})",
                    400,
                    "request body has an error: doesn't match schema: [status]: Failed to match "
                    "against any "
                    "enum values."},
        RefusalCase{
            "RepeatedId",
            "PATCH",
            "/cart?id=a&id=b",
            true,
            {},
            "",
            400,
            "Invalid format for parameter id: multiple values for single value parameter 'id'"},
        RefusalCase{
            "RepeatedPage",
            "GET",
            "/accounts?page=2&page=3",
            true,
            {},
            "",
            400,
            "Invalid format for parameter page: multiple values for single value parameter 'page'"},
        RefusalCase{
            "CommaListForType",
            "GET",
            "/history?type=a,b",
            true,
            {},
            "",
            400,
            "Invalid format for parameter type: multiple values for single value parameter 'type'"},
        RefusalCase{"MalformedPathEscape",
                    "GET",
                    "/account/%zz",
                    true,
                    {},
                    "",
                    400,
                    "Invalid format for parameter userId: invalid URL escape \"%zz\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The route label is the operation the request matched, never its path: requests for many
// different users share one series, refusals after the match keep their operation, and paths
// that match nothing all fall under one label.
TEST_F(ServerTest, RequestsAreCountedByOperationAndStatusNeverByPath) {
  // Five rounds with five different users and five different unknown paths. If either path leaked
  // into a label, each round would add a series and the count below would grow.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Call("GET", fmt::format("/account/user-{}", i), {Token("manager")}).status, 200);
    ASSERT_EQ(Call("GET", fmt::format("/no/such/path/{}", i)).status, 400);
  }
  ASSERT_EQ(Call("GET", "/account/someone").status, 403);  // no token: refused after the match
  ASSERT_EQ(Call("POST", "/currencies").status, 400);      // a path without that method

  const auto samples = customer::testing::ParseSamples(metrics_->Serialize());
  const auto requests = [&](const std::string& route, const std::string& status) {
    return customer::testing::Sample(samples, "customer_http_requests_total",
                                     {{"route", route}, {"status", status}});
  };
  // Worked out from the calls above: five managed lookups give 200, the call without a token gives
  // one 403, and "unmatched" gets the five unknown paths plus the POST to a path without that
  // method, 5 + 1 = 6.
  EXPECT_EQ(requests("GetDirectAccount", "200"), 5);
  EXPECT_EQ(requests("GetDirectAccount", "403"), 1);
  EXPECT_EQ(requests("unmatched", "400"), 6);
  // The three series are GetDirectAccount with 200, GetDirectAccount with 403, and unmatched with
  // 400.
  EXPECT_EQ(customer::testing::SeriesCount(samples, "customer_http_requests_total"), 3u);
  // Looked up by route alone, so the refusal is timed along with the successes: 5 + 1 = 6.
  EXPECT_EQ(customer::testing::Sample(samples, "customer_http_request_duration_seconds_count",
                                      {{"route", "GetDirectAccount"}}),
            6);
  // Every connection above was closed again, and the server saw each go.
  (void)customer::testing::WaitFor(
      [&] {
        // The server notices a closed connection some time after the client has closed it, so the
        // metrics are serialized afresh on each poll. The wait's own result is dropped because the
        // expectation that follows reports the actual value.
        return customer::testing::Sample(customer::testing::ParseSamples(metrics_->Serialize()),
                                         "customer_http_connections_open") == 0;
      },
      std::chrono::seconds(2));
  EXPECT_EQ(customer::testing::Sample(customer::testing::ParseSamples(metrics_->Serialize()),
                                      "customer_http_connections_open"),
            0);
}

// The wallet's body is optional, as OptionalBodyAbsent shows, but one that is present still has to
// parse. The text ends after the colon, and just the fixed start of the message is checked because
// the rest is the decoder's own detail.
TEST_F(ServerTest, MalformedJSONBodyIsRefusedAsBadRequest) {
  const auto response =
      Call("PATCH", "/wallet", {Token("user-u1"), JSONType()}, R"({"currency": )");
  EXPECT_EQ(response.status, 400);
  EXPECT_THAT(MessageOf(response),
              StartsWith("request body has an error: failed to decode request body: "));
}

TEST_F(ServerTest, SecuredOperationSeesIdentityWithDocumentScopes) {
  const auto response = Call("GET", "/account", {Token("user-u1")});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.headers.at("content-type"), "application/json");
  const auto seen = Seen(response);
  EXPECT_EQ(seen.at("operation"), "GetAccount");
  // The user ID is the token without "user-", while the access token below is the header without
  // "Bearer ". The two differ so that a mix-up would show.
  EXPECT_EQ(seen.at("userID"), "u1");
  EXPECT_EQ(seen.at("accessToken"), "user-u1");
  EXPECT_EQ(seen.at("isManager"), false);
  // The wrapper replaces whatever the token check left with the document's (empty) scopes.
  EXPECT_EQ(seen.at("scopes"), json::array());
}

// The token sent is one FakeAuthenticate would refuse, so a 200 alone shows that it was ignored.
// The counter then rules out a check whose refusal was merely dropped.
TEST_F(ServerTest, OpenOperationNeverCallsTheTokenCheck) {
  const auto response = Call("GET", "/currencies", {Token("garbage")});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(Seen(response).at("userID"), nullptr);
  EXPECT_EQ(Seen(response).at("scopes"), nullptr);
  EXPECT_EQ(auth_calls_.load(), 0);
}

struct ReachCase {
  const char* name;
  const char* method;
  const char* target;
  std::string body;
  std::string operation;
  // What the handler must see once values are decoded, converted to their declared types and
  // filled in with defaults.
  json::object params;
};

class ReachTest : public ServerTest, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(ReachTest, OperationReceivesBoundParameters) {
  const ReachCase& c = GetParam();
  std::vector<std::pair<std::string, std::string>> headers = {Token("manager")};
  // The content type is sent along with a body only. A body without one is refused (see
  // NoContentTypeWithBody), and the bodiless cases should look like plain requests.
  if (!c.body.empty()) headers.push_back(JSONType());
  const auto response = Call(c.method, c.target, headers, c.body);
  ASSERT_EQ(response.status, 200) << response.body;
  const auto seen = Seen(response);
  EXPECT_EQ(seen.at("operation"), json::value(c.operation));
  // Compares the complete object, so an extra parameter fails the case as surely as a missing one.
  // That is how HistoryWithUndeclaredAccountID shows that accountID is dropped.
  EXPECT_EQ(seen.at("params"), c.params);
  EXPECT_EQ(seen.at("body"), json::value(c.body));
}

// Numbers arrive as JSON numbers, and an absent page or limit is filled in as 1 and 100. Decoding
// happens after the path is split: "a%2Fb" stays one segment and only then becomes "a/b", where an
// early decode would have looked for a longer path. In a query both "%20" and "+" stand for a
// space, so "tariff%201+x" arrives as "tariff 1 x". Unknown keys in a body are let through and
// stay in the text.
INSTANTIATE_TEST_SUITE_P(
    Binding, ReachTest,
    ::testing::Values(
        ReachCase{"AccountsDefaults",
                  "GET",
                  "/accounts",
                  "",
                  "PaginationAccounts",
                  {{"page", 1}, {"limit", 100}}},
        ReachCase{"AccountsGiven",
                  "GET",
                  "/accounts?page=3&limit=20",
                  "",
                  "PaginationAccounts",
                  {{"page", 3}, {"limit", 20}}},
        // The pagination rule belongs to the controller; out-of-range values pass through.
        ReachCase{"AccountsOutOfRange",
                  "GET",
                  "/accounts?page=0&limit=500",
                  "",
                  "PaginationAccounts",
                  {{"page", 0}, {"limit", 500}}},
        ReachCase{"HistoryWithUndeclaredAccountID",
                  "GET",
                  "/history?accountID=acc-7&type=payCart",
                  "",
                  "GetHistory",
                  {{"page", 1}, {"limit", 100}, {"type", "payCart"}}},
        ReachCase{"HistoryDefaultsOnly",
                  "GET",
                  "/history",
                  "",
                  "GetHistory",
                  {{"page", 1}, {"limit", 100}}},
        ReachCase{"PercentEncodedSpaceInPath",
                  "GET",
                  "/account/a%20b",
                  "",
                  "GetDirectAccount",
                  {{"userId", "a b"}}},
        ReachCase{"EncodedSlashStaysInOneSegment",
                  "DELETE",
                  "/account/a%2Fb",
                  "",
                  "DeleteDirectAccount",
                  {{"userId", "a/b"}}},
        ReachCase{"QueryIsDecoded",
                  "PATCH",
                  "/cart?id=tariff%201+x",
                  "",
                  "Add2cart",
                  {{"id", "tariff 1 x"}}},
        ReachCase{"ExplodedIdKeepsCommas",
                  "DELETE",
                  "/cart?id=a,b",
                  "",
                  "RemoveFromCart",
                  {{"id", "a,b"}}},
        ReachCase{"OptionalBodyAbsent", "PATCH", "/wallet", "", "ChangeCurrency", {}},
        ReachCase{"StatusBodyPasses",
                  "PATCH",
                  "/account/u2",
                  R"({"status":"nko"})",
                  "SetAccountVerificationStatus",
                  {{"userId", "u2"}}},
        ReachCase{"UnknownBodyKeysPass",
                  "PATCH",
                  "/account",
                  R"({"firstname":"A","extra":1})",
                  "ChangeAccount",
                  {}},
        ReachCase{"RequiredBodyPresent",
                  "POST",
                  "/history/ltv",
                  R"({"from":1,"to":2})",
                  "CalculateLTV",
                  {}},
        ReachCase{
            "PaymentRequest",
            "POST",
            "/wallet",
            R"({"type":"bankCard","currency":"RUB","amount":100,"bankCard":{"number":"1","expiryYear":"2030","expiryMonth":"01"}})",
            "RequestMoney",
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The path names u9 while the token belongs to manager-1, so this also shows that UserID() is the
// caller and not the account asked for.
TEST_F(ServerTest, ManagerFlagReachesOperation) {
  const auto response = Call("GET", "/account/u9", {Token("manager")});
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(Seen(response).at("isManager"), true);
  EXPECT_EQ(Seen(response).at("userID"), "manager-1");
}

TEST_F(ServerTest, HeadIsAnsweredWithoutBody) {
  TestConnection connection(server_->Port());
  // HEAD is not served as a GET: the same target and token give 200 with GET in the test for
  // secured operations, and 400 here.
  const auto response = connection.Exchange("HEAD", "/account", {Token("user-u1")});
  EXPECT_EQ(response.status, 400);
  EXPECT_TRUE(response.body.empty());
  // The connection stays usable: the HEAD answer did not leave a body behind on the wire.
  const auto next = connection.Exchange("GET", "/currencies");
  EXPECT_EQ(next.status, 200) << next.body;
}

// An exception that escapes a handler must stay within its request. The same connection is used
// again at the end, which shows that neither it nor the thread that ran the handler was lost.
TEST_F(ServerTest, PanicAnswersInternalErrorAndServerGoesOn) {
  echo_->on_report = [](const Request&) -> Response { throw std::runtime_error("boom"); };
  TestConnection connection(server_->Port());
  const auto response = connection.Exchange("POST", "/sendReport", {Token("user-u1")});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"message":"Internal Server Error"})");
  // Read right after the answer, without waiting, so the test depends on the server writing the
  // log line before it sends the response.
  const auto log = FrameworkLog();
  ASSERT_EQ(log.size(), 1u);
  // Only the start is fixed; more text follows the exception's message, and the entry ends with a
  // newline.
  EXPECT_THAT(log[0], StartsWith("[PANIC RECOVER] boom "));
  EXPECT_EQ(log[0].back(), '\n');

  const auto next = connection.Exchange("GET", "/currencies");
  EXPECT_EQ(next.status, 200);
}

// Answers no HTTP response can carry are replaced by a 500 and logged; the connection and the
// server go on.
TEST_F(ServerTest, UnsendableHandlerAnswersBecomeInternalErrors) {
  struct Case {
    Response answer;
    std::string log;
  };
  // 42 is not a three-digit status code, and HTTP gives 204 and 304 responses no body. Sending any
  // of these as they stand would leave the client unable to tell where the next response begins.
  const std::vector<Case> cases = {
      {Response{42, {}, {}, {}}, "http: handler answered with invalid status 42"},
      {Response{204, "text", "text/plain", {}}, "http: handler answered status 204 with a body"},
      {Response{304, "text", "text/plain", {}}, "http: handler answered status 304 with a body"},
  };
  TestConnection connection(server_->Port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Captures a reference into cases, which outlives the loop. Replacing the hook is sound
    // because the previous answer has been read in full before the next round starts.
    echo_->on_report = [&answer = cases[i].answer](const Request&) { return answer; };
    const auto response = connection.Exchange("POST", "/sendReport", {Token("user-u1")});
    EXPECT_EQ(response.status, 500) << cases[i].log;
    EXPECT_EQ(MessageOf(response), "Internal Server Error") << cases[i].log;
    const auto log = FrameworkLog();
    // One more line per round: each bad answer must be logged once, and the requests themselves
    // must add nothing.
    ASSERT_EQ(log.size(), i + 1);
    EXPECT_EQ(log.back(), cases[i].log);
  }
  EXPECT_EQ(connection.Exchange("GET", "/currencies").status, 200);
}

// The page differs in each round, so an answer left over from an earlier request would be noticed.
TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestConnection connection(server_->Port());
  for (int i = 0; i < 3; ++i) {
    const auto response =
        connection.Exchange("GET", fmt::format("/accounts?page={}", i + 1), {Token("manager")});
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(Seen(response).at("params").at("page"), i + 1);
    EXPECT_TRUE(response.keep_alive);
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestConnection connection(server_->Port());
  // Both requests leave in one write, so the second can already be in the server's buffer while
  // the first is being handled. Pages 7 and 8 tell the answers apart and prove their order.
  connection.SendRaw(
      "GET /accounts?page=7 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer manager\r\n\r\n"
      "GET /accounts?page=8 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer manager\r\n\r\n");
  EXPECT_EQ(Seen(connection.Read()).at("params").at("page"), 7);
  EXPECT_EQ(Seen(connection.Read()).at("params").at("page"), 8);
}

TEST_F(ServerTest, ExpectContinueGetsTheBodyThrough) {
  TestConnection connection(server_->Port());
  const std::string body = R"({"from":5,"to":6})";
  // Announces 17 bytes of body but holds them back. A server that waited for the body without
  // first sending the interim 100 would leave both sides waiting.
  connection.SendRaw(fmt::format(
      "POST /history/ltv HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer user-u1\r\n"
      "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
      body.size()));
  const auto interim = connection.Read();
  EXPECT_EQ(interim.status, 100);
  connection.SendRaw(body);
  const auto response = connection.Read();
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(Seen(response).at("body"), json::value(body));
}

TEST_F(ServerTest, OversizedHeadersAreRefused) {
  TestConnection connection(server_->Port());
  // 1100 * 1024 is 1,126,400 bytes of header value. Together with the 1000 * 1024 = 1,024,000
  // bytes served in the next test, it pins the limit to the range between them.
  const std::string huge(1100 * 1024, 'a');
  connection.SendRaw("GET /currencies HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n");
  const auto response = connection.Read();
  EXPECT_EQ(response.status, 431);
  // The refused head was not taken in as a request, so the server announces that the connection
  // ends here instead of looking for another request in what remains.
  EXPECT_FALSE(response.keep_alive);
}

TEST_F(ServerTest, HeadersJustUnderTheLimitAreServed) {
  TestConnection connection(server_->Port());
  const std::string big(1000 * 1024, 'a');
  connection.SendRaw("GET /currencies HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n");
  // The framework log is added to a failure message, since a refusal at this level happens before
  // any handler could report it.
  EXPECT_EQ(connection.Read().status, 200) << ::testing::PrintToString(FrameworkLog());
}

TEST_F(ServerTest, MalformedHTTPIsRefused) {
  TestConnection connection(server_->Port());
  // There is no valid request line, so nothing tells where a next request would start. The client
  // still gets a 400, and then the connection is closed.
  connection.SendRaw("THIS IS NOT HTTP\r\n\r\n");
  const auto response = connection.Read();
  EXPECT_EQ(response.status, 400);
  EXPECT_TRUE(connection.ClosedByServer());
}

TEST_F(ServerTest, ClientThatHangsUpCancelsItsRequestContext) {
  std::promise<std::string> outcome;
  std::promise<void> started;
  // The handler blocks until its context ends and then reports why. The text "still alive" would
  // show up if the wait returned without a reason being recorded.
  echo_->on_recent = [&](const Request& request) {
    started.set_value();
    request.Context().Wait();
    outcome.set_value(request.Context().Err().value_or("still alive"));
    return Response::Status(200);
  };
  {
    TestConnection connection(server_->Port());
    connection.Send("GET", "/recent", {Token("user-u1")});
    // Closing before the handler has started could end the request earlier on another path, and
    // the handler might never report. Waiting here makes sure that it is the running request that
    // loses its client.
    started.get_future().wait();
    connection.Close();
  }
  EXPECT_EQ(outcome.get_future().get(), core::kContextCanceled);
}

TEST_F(ServerTest, ListenOnOccupiedPortFails) {
  auto logger =
      std::make_shared<core::Logger>(core::Logger::Options{.sink = [](std::string_view) {}});
  auto document = GetSwagger();
  ASSERT_TRUE(document.has_value());
  auto other = NewHTTP(logger, *document, [](const core::Context&, const AuthenticationInput&) {
    return core::Result<Identity>(Identity{});
  });
  ASSERT_TRUE(other.has_value());
  // The fixture's server already holds this port. The second server is built without trouble and
  // fails at Listen, so construction does not touch the network.
  auto listened = (*other)->Listen("127.0.0.1", std::to_string(server_->Port()));
  ASSERT_FALSE(listened.has_value());
  // The part after the last colon is the system's own error text and differs between platforms, so
  // the check stops before it.
  EXPECT_THAT(listened.error().Text(),
              StartsWith(fmt::format("listen tcp 127.0.0.1:{}: ", server_->Port())));
}

// A request that names no operation needs no worker, so slow handlers holding every worker
// do not delay its answer.
class OneWorkerTest : public ServerTest {
 protected:
  // With a single worker, one handler that blocks is enough to occupy them all.
  void Configure(ServerOptions& options) override { options.worker_threads = 1; }
};

TEST_F(OneWorkerTest, RequestsNamingNoOperationAreAnsweredWhileTheWorkerIsBusy) {
  std::promise<void> started;
  std::promise<void> release;
  // Shared so that the handler can wait on it without consuming it. The handler runs on the only
  // worker and stays there until release is set.
  auto released = release.get_future().share();
  echo_->on_recent = [&](const Request& request) {
    started.set_value();
    released.wait();
    return EchoServer::Echo(request);
  };
  TestConnection busy(server_->Port());
  busy.Send("GET", "/recent", {Token("user-u1")});
  // From here on the worker is known to be taken. Without this wait the requests below could be
  // answered before the slow handler has even begun.
  started.get_future().wait();

  // Sent from another thread so that this one can limit its wait. The two calls may run in either
  // order, which does no harm as each has its own connection.
  auto refusals = std::async(std::launch::async, [this] {
    return std::pair(Call("GET", "/nope", {Token("user-u1")}),
                     Call("PUT", "/account", {Token("user-u1")}));
  });
  // Answers that waited for the worker would only come once it is let go; the bound keeps
  // such a failure from hanging the run.
  const bool answered_while_busy =
      refusals.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Must come before the expectations and get(): if the answers did need the worker, get() would
  // otherwise wait for a worker that waits for this release. The result was stored first so that
  // the release cannot influence it.
  release.set_value();
  EXPECT_TRUE(answered_while_busy);
  const auto [unknown, wrong_method] = refusals.get();
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(MessageOf(unknown), "no matching operation was found");
  EXPECT_EQ(wrong_method.status, 400);
  EXPECT_EQ(MessageOf(wrong_method), "method not allowed");
  EXPECT_EQ(busy.Read().status, 200);
}

// Plain reads answered on the I/O thread that read them: with one I/O thread, the thread that
// runs the server runs their handlers, and the other operations go to a worker.
class InlineTest : public ServerTest {
 protected:
  // Derived fixtures change the number of threads through IOThreads() and keep this set of inline
  // operations. The names are operation IDs as the document spells them.
  void Configure(ServerOptions& options) override {
    options.io_threads = IOThreads();
    options.inline_operations = {"GetRecentTariffs", "GetCurrencies"};
  }
  virtual std::size_t IOThreads() const { return 1; }
};

TEST_F(InlineTest, AnInlineHandlerRunsOnTheIOThreadAndTheOthersOnWorkers) {
  // The two handlers are expected to run on different threads, so the map they both write needs a
  // lock. The test thread takes it as well before reading.
  std::mutex mutex;
  std::map<std::string, std::thread::id> ran_on;
  const auto record = [&](const char* what, const Request& request) {
    std::lock_guard lock(mutex);
    ran_on[what] = std::this_thread::get_id();
    return EchoServer::Echo(request);
  };
  echo_->on_recent = [&](const Request& request) { return record("recent", request); };
  echo_->on_report = [&](const Request& request) { return record("report", request); };
  ASSERT_EQ(Call("GET", "/recent", {Token("user-u1")}).status, 200);
  ASSERT_EQ(Call("POST", "/sendReport", {Token("user-u1")}).status, 200);
  std::lock_guard lock(mutex);
  // With one I/O thread the thread that called Run() is that I/O thread, so an inline handler must
  // carry its ID. SendReport is not in the inline set and must carry another.
  EXPECT_EQ(ran_on["recent"], runner_.get_id());
  EXPECT_NE(ran_on["report"], runner_.get_id());
}

// With two I/O threads, an inline handler that waits holds up only its own thread.
class TwoIOThreadsTest : public InlineTest {
 protected:
  std::size_t IOThreads() const override { return 2; }
};

// Each I/O thread with a loop of its own: connections are handed to the loops in turn, so
// the second connection is served by the other thread while the first one's handler waits.
class OwnedLoopsTest : public TwoIOThreadsTest {
 protected:
  void Configure(ServerOptions& options) override {
    // Keeps the inline operations and, through the virtual IOThreads(), the two threads; just the
    // way connections are spread over them changes.
    TwoIOThreadsTest::Configure(options);
    options.io_model = ServerOptions::IOModel::kOwned;
  }
};

TEST_F(OwnedLoopsTest, AWaitingInlineHandlerLeavesTheOtherLoopServing) {
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  echo_->on_recent = [&](const Request& request) {
    started.set_value();
    released.wait();
    return EchoServer::Echo(request);
  };
  // The order of connecting matters here. With loops taken in turn, the first connection goes to
  // one loop and the second to the other; one more connection in between would send the third back
  // to the loop that is blocked.
  TestConnection busy(server_->Port());
  busy.Send("GET", "/recent", {Token("user-u1")});
  started.get_future().wait();

  auto other = std::async(std::launch::async, [this] { return Call("GET", "/currencies"); });
  const bool answered_while_busy =
      other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released before get() and before the busy connection is read, as both could otherwise wait for
  // a handler that is itself waiting.
  release.set_value();
  EXPECT_TRUE(answered_while_busy);
  EXPECT_EQ(other.get().status, 200);
  EXPECT_EQ(busy.Read().status, 200);
  // The connection stays on its loop for its next request.
  EXPECT_EQ(busy.Exchange("GET", "/currencies").status, 200);
}

TEST_F(TwoIOThreadsTest, AWaitingInlineHandlerLeavesTheOtherIOThreadServing) {
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  echo_->on_recent = [&](const Request& request) {
    started.set_value();
    released.wait();
    return EchoServer::Echo(request);
  };
  // Unlike the owned loops above, this fixture leaves the I/O model at its default, so no
  // connection order is relied on: the thread that is still free has to pick up the second client.
  TestConnection busy(server_->Port());
  busy.Send("GET", "/recent", {Token("user-u1")});
  started.get_future().wait();

  auto other = std::async(std::launch::async, [this] { return Call("GET", "/currencies"); });
  // An answer that waited for the busy thread would only come once it is let go; the bound
  // keeps such a failure from hanging the run.
  const bool answered_while_busy =
      other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(answered_while_busy);
  EXPECT_EQ(other.get().status, 200);
  EXPECT_EQ(busy.Read().status, 200);
}

// Operations of the document that no controller serves yet answer 501 in the controllers'
// error body.
class UnimplementedOperationTest : public ServerTest {
 protected:
  // Registers nothing, and Listen must still succeed: a documented operation without a handler is
  // allowed at start-up, whereas a handler without a documented operation is not.
  void RegisterRoutes(Routes&) override {}
};

TEST_F(UnimplementedOperationTest, AnswersNotImplementedInControllerErrorBody) {
  const auto response = Call("POST", "/cart/pay", {Token("user-u1")});
  EXPECT_EQ(response.status, 501);
  // Compared as raw text because this body has two members and MessageOf would reject it. The
  // operation ID appears in the message, so the request was matched before the missing handler was
  // noticed.
  EXPECT_EQ(response.body, R"({"statusCode":501,"message":"PayCart is not implemented"})");
}

// The same request without a token gives 403 and not 501, so a caller who has not been
// authenticated does not learn that the operation lacks a handler.
TEST_F(UnimplementedOperationTest, ValidationStillComesFirst) {
  const auto response = Call("POST", "/cart/pay", {});
  EXPECT_EQ(response.status, 403);
}

// A handler is found by operationId alone, so one registered under a name the document lacks
// would never run; start-up refuses it.
TEST(ServerRoutesTest, HandlerForAnOperationTheDocumentLacksFailsListen) {
  // Built by hand instead of with ServerTest, whose SetUp requires Listen to succeed.
  auto logger =
      std::make_shared<core::Logger>(core::Logger::Options{.sink = [](std::string_view) {}});
  auto document = GetSwagger();
  ASSERT_TRUE(document.has_value());
  auto server = NewHTTP(logger, *document, [](const core::Context&, const AuthenticationInput&) {
    return core::Result<Identity>(Identity{});
  });
  ASSERT_TRUE(server.has_value());
  (*server)->Routes().Add("GetAcount",
                          [](Request&) -> HandlerResult { return Response::Status(200); });
  // Adding the handler raised no error; the names are compared with the document here. Port "0"
  // keeps an occupied port from being the cause, and the name in the error confirms the reason.
  auto listened = (*server)->Listen("127.0.0.1", "0");
  ASSERT_FALSE(listened.has_value());
  EXPECT_THAT(listened.error().Text(), HasSubstr("\"GetAcount\""));
}

// Graceful stop: a request in progress is finished, a request past the deadline is cut;
// alike whether the handler runs on a worker or on the I/O thread that read the request.
enum class HandlerPlace { kWorker, kSharedLoop, kOwnedLoop };

class StopTest : public ServerTest, public ::testing::WithParamInterface<HandlerPlace> {
 protected:
  void Configure(ServerOptions& options) override {
    // Leaves the options at their defaults, with no operation named as inline, so the handler runs
    // on a worker.
    if (GetParam() == HandlerPlace::kWorker) return;
    options.inline_operations = {"GetRecentTariffs", "GetCurrencies"};
    // Two threads leave one free to carry out the stop while an inline handler blocks the other.
    options.io_threads = 2;
    if (GetParam() == HandlerPlace::kOwnedLoop) options.io_model = ServerOptions::IOModel::kOwned;
  }
};

// Runs each stop test once per handler place. The returned names become part of the test names, so
// they have to stay distinct.
INSTANTIATE_TEST_SUITE_P(Handlers, StopTest,
                         ::testing::Values(HandlerPlace::kWorker, HandlerPlace::kSharedLoop,
                                           HandlerPlace::kOwnedLoop),
                         [](const auto& info) {
                           switch (info.param) {
                             case HandlerPlace::kWorker:
                               return "OnWorker";
                             case HandlerPlace::kSharedLoop:
                               return "OnSharedIOThread";
                             case HandlerPlace::kOwnedLoop:
                               return "OnOwnedIOThread";
                           }
                           return "Unknown";
                         });

// The sequence is forced: the handler starts, Stop begins, the server logs that it is stopping,
// and only then is the handler released. A handler let go any earlier might finish before the
// stop, and the test would prove nothing.
TEST_P(StopTest, WaitsForRequestInProgress) {
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  echo_->on_recent = [&](const Request& request) {
    started.set_value();
    released.wait();
    return EchoServer::Echo(request);
  };
  // Shared with the log hook, which remains in the fixture after this test body has returned and
  // can still be called while TearDown stops the server again.
  auto stopping = std::make_shared<std::promise<void>>();
  {
    // The server is already running and may be logging, so the hook is swapped under the lock that
    // the sink holds when it reads it.
    std::lock_guard lock(log_mutex_);
    on_log_ = [stopping, once = std::make_shared<std::once_flag>()](std::string_view line) {
      if (line.find("shutting down server...") != std::string_view::npos) {
        // Setting a promise twice throws, and the line may be logged again by the second Stop in
        // TearDown, so the signal is given once.
        std::call_once(*once, [&] { stopping->set_value(); });
      }
    };
  }
  TestConnection connection(server_->Port());
  connection.Send("GET", "/recent", {Token("user-u1")});
  started.get_future().wait();

  // Stop does not return until the request has finished, and this thread is the one that will
  // release it, so Stop has to run elsewhere.
  auto stopped = std::async(std::launch::async, [this] {
    return server_->Stop(
        core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(60)));
  });
  stopping->get_future().wait();  // the server is stopping while the request is still running
  release.set_value();
  const auto response = connection.Read();
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(response.keep_alive);  // the server is going away
  const auto status = stopped.get();
  // The error text is evaluated only if the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(status.has_value()) << status.error().Text();
  // Shows that Run() returns after a graceful stop. TearDown then finds the thread no longer
  // joinable and skips its own join.
  runner_.join();
}

TEST_P(StopTest, CutsRequestsWhenTheDeadlinePasses) {
  std::promise<void> started;
  std::promise<std::string> outcome;
  echo_->on_recent = [&](const Request& request) {
    started.set_value();
    // Nothing in the test releases this handler. It can end only when the server cancels the
    // request's context, which is what the deadline is meant to cause.
    request.Context().Wait();
    outcome.set_value(request.Context().Err().value_or("still alive"));
    return Response::Status(200);
  };
  TestConnection connection(server_->Port());
  connection.Send("GET", "/recent", {Token("user-u1")});
  started.get_future().wait();

  // The context is cancelled before Stop sees it, so the grace period is already over. This tests
  // the passing of the deadline without a real wait, and explains "context canceled" in the error.
  auto deadline = core::Context::WithCancel(core::Context::Background());
  deadline.Cancel();
  const auto status = server_->Stop(deadline);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "failed to shutdown server: context canceled");
  // Stop reports the cut as a failure, but the handler was still told: its own context ended with
  // the cancellation reason.
  EXPECT_EQ(outcome.get_future().get(), core::kContextCanceled);
  EXPECT_TRUE(connection.ClosedByServer());
  runner_.join();
}

TEST_P(StopTest, IdleConnectionsAreClosedAndNewOnesRefused) {
  TestConnection idle(server_->Port());
  // A full exchange first, so that the server has accepted the connection and finished with it. It
  // is then idle and has nothing the stop should wait for.
  ASSERT_EQ(idle.Exchange("GET", "/currencies").status, 200);
  const auto status = server_->Stop(
      core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(60)));
  EXPECT_TRUE(status.has_value());
  EXPECT_TRUE(idle.ClosedByServer());
  runner_.join();
  // The connection is made in the constructor, which throws once nothing listens on the port.
  // Port() still gives the old number after the stop.
  EXPECT_THROW(TestConnection refused(server_->Port()), boost::system::system_error);
}

// Each flag says whether that dependency is supplied; the text is the complete error expected.
struct NewHTTPCase {
  const char* name;
  bool logger;
  bool swagger;
  bool authenticate;
  std::string text;
};

class NewHTTPTest : public ::testing::TestWithParam<NewHTTPCase> {};

TEST_P(NewHTTPTest, RefusesMissingDependency) {
  const auto& c = GetParam();
  auto document = GetSwagger();
  ASSERT_TRUE(document.has_value());
  // Left empty when the case asks for a missing function, which NewHTTP must detect at
  // construction and not at the first secured request.
  AuthenticationFunc authenticate;
  if (c.authenticate) {
    authenticate = [](const core::Context&, const AuthenticationInput&) {
      return core::Result<Identity>(Identity{});
    };
  }
  auto server = NewHTTP(c.logger ? core::Logger::NewProduction() : nullptr,
                        c.swagger ? *document : nullptr, authenticate);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().Text(), c.text);
  EXPECT_TRUE(server.error().IsType(core::ErrInvalidArgs));
}

// The cases fix the order of the checks as logger, swagger, then authentication function. With
// everything missing the logger is named, and the Swagger case lacks the authentication function
// too, yet the error names swagger.
INSTANTIATE_TEST_SUITE_P(
    Dependencies, NewHTTPTest,
    ::testing::Values(NewHTTPCase{"AllMissing", false, false, false,
                                  "failed to init http server: logger is nil <NewHTTP>"},
                      NewHTTPCase{"Swagger", true, false, false,
                                  "failed to init http server: swagger is nil <NewHTTP>"},
                      NewHTTPCase{
                          "Authenticate", true, true, false,
                          "failed to init http server: AuthenticationFunc is nil <NewHTTP>"}),
    [](const auto& info) { return std::string(info.param.name); });

// A chunk's extensions may be exactly as long as their bound, counted from the ";".
TEST_F(ServerTest, ChunkExtensionsAreBoundedExactlyFromTheirSemicolon) {
  const std::string body = R"({"from":5,"to":6})";
  // One length at the bound and one just past it. Each gets a fresh connection, because the server
  // does not keep the refused one open.
  for (const std::size_t length : {std::size_t(8192), std::size_t(8193)}) {
    SCOPED_TRACE(length);
    TestConnection connection(server_->Port());
    // White space before the ";" is allowed and not counted.
    const std::string extensions = " ;" + std::string(length - 1, 'x');
    // The chunk size is written in hexadecimal: the 17 bytes of the body become "11". For 8192 the
    // line continues with a space, the semicolon and 8191 letters, so 8192 characters count. The
    // zero-sized chunk and the empty line end the body.
    connection.SendRaw(
        fmt::format("POST /history/ltv HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer user-u1\r\n"
                    "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "{:x}{}\r\n{}\r\n0\r\n\r\n",
                    body.size(), extensions, body));
    const auto response = connection.Read();
    if (length == 8192) {
      ASSERT_EQ(response.status, 200) << response.body;
      EXPECT_EQ(Seen(response).at("body"), json::value(body));
    } else {
      EXPECT_EQ(response.status, 400) << response.body;
      EXPECT_FALSE(response.keep_alive);
    }
  }
}

// Limits set low so the cases stay small; the code paths are those of the defaults.
class EdgeLimitTest : public ServerTest {
 protected:
  void Configure(ServerOptions& options) override {
    // Low enough to test quickly, but it holds for the ordinary requests of these tests too, whose
    // heads must arrive in full within 300 ms.
    options.header_timeout = std::chrono::milliseconds(300);
    // All test connections come from the same loopback address, so they count as one client.
    options.max_connections_per_client = 4;
    options.max_json_object_members = 5;
    options.max_json_array_elements = 5;
  }
};

struct JSONCountCase {
  const char* name;
  std::string body;
  std::string refusal;  // empty when the body must reach the handler
};

class JSONCountTest : public EdgeLimitTest, public ::testing::WithParamInterface<JSONCountCase> {};

TEST_P(JSONCountTest, CountsAreCheckedWhileTheBodyIsRead) {
  const auto& c = GetParam();
  // The operation requires "from" and "to", so each body carries both. They use two of the five
  // members allowed at the top level.
  const auto response = Call("POST", "/history/ltv", {Token("user-u1"), JSONType()}, c.body);
  if (c.refusal.empty()) {
    EXPECT_EQ(response.status, 200) << response.body;
  } else {
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(MessageOf(response), "request body has an error: " + c.refusal);
  }
}

// In MembersAtTheBound, from and to plus a, b and c make five members and pass; d makes six.
// NestedObjectTooLarge has three members outside and six inside, so depth does not exempt an
// object. An element counts as one whatever its kind: the number, string, null, object and array
// in ElementsAtTheBound make five. A JSON error in the text itself is worded differently from a
// count that was exceeded.
INSTANTIATE_TEST_SUITE_P(
    Bodies, JSONCountTest,
    ::testing::Values(
        JSONCountCase{"MembersAtTheBound", R"({"from":1,"to":2,"a":1,"b":2,"c":3})", ""},
        JSONCountCase{"OneMemberTooMany", R"({"from":1,"to":2,"a":1,"b":2,"c":3,"d":4})",
                      "JSON object has more than 5 members"},
        JSONCountCase{"NestedObjectTooLarge",
                      R"({"from":1,"to":2,"x":{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6}})",
                      "JSON object has more than 5 members"},
        JSONCountCase{"ElementsAtTheBound", R"({"from":1,"to":2,"x":[1,"2",null,{},[]]})", ""},
        JSONCountCase{"OneElementTooMany", R"({"from":1,"to":2,"x":[1,2,3,4,5,6]})",
                      "JSON array has more than 5 elements"},
        // Each array is counted on its own: two of five pass.
        JSONCountCase{"TwoArraysAtTheBound", R"({"from":1,"to":2,"x":[[1,2,3,4,5],[1,2,3,4,5]]})",
                      ""},
        JSONCountCase{"InnerArrayTooLarge", R"({"from":1,"to":2,"x":[[1,2,3,4,5,6]]})",
                      "JSON array has more than 5 elements"},
        // The same single read judges the text itself.
        JSONCountCase{"TextAfterTheValue", R"({"from":1,"to":2} {})",
                      "failed to decode request body: extra data"},
        JSONCountCase{"CutShort", R"({"from":1,"to":[1,2)",
                      "failed to decode request body: "
                      "incomplete JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that sends its head a byte at a time is cut at the head's deadline, long before
// the whole request's read time.
TEST_F(EdgeLimitTest, AHeadTrickledByteByByteIsCutAtItsDeadline) {
  TestConnection connection(server_->Port());
  // The last header line is left open, so the head stays incomplete however many letters follow.
  ASSERT_TRUE(connection.TrySendRaw("GET /currencies HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  bool closed = false;
  // Shorter than the 20 s read time, so a close seen within these 10 s must come from the head's
  // own deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A byte goes out about every 50 ms, roughly six within the 300 ms allowed. A timer restarted by
  // each byte would not run out, so this tells a deadline for the whole head from an idle timeout.
  // A failed send is ignored, as the server may close at any moment.
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    (void)connection.TrySendRaw("a");
    closed = connection.ClosedByServerWithin(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed) << "the read time is 20 s; the head's deadline 300 ms";
}

// The head's deadline covers the head only: a body may take the rest of the read time.
TEST_F(EdgeLimitTest, ABodyMayArriveAfterTheHeadDeadline) {
  TestConnection connection(server_->Port());
  const std::string body = R"({"from":5,"to":6})";
  // Sends the complete head with the first four bytes of the body, so the head is done well inside
  // its deadline. The pause that follows is twice that deadline, and the remaining 13 bytes come
  // after it.
  connection.SendRaw(
      fmt::format("POST /history/ltv HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer user-u1\r\n"
                  "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                  body.size(), body.substr(0, 4)));
  // Past the head's deadline on purpose: the body's pace is the client's own.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  connection.SendRaw(body.substr(4));
  const auto response = connection.Read();
  EXPECT_EQ(response.status, 200) << response.body;
}

// At its cap a client's longest idle connection makes room for its new one; only when every
// one of its connections is busy with a request is the new one refused.
TEST_F(EdgeLimitTest, AtTheClientsCapTheLongestIdleConnectionMakesRoom) {
  std::vector<std::unique_ptr<TestConnection>> open;
  // Fills the cap of four. Each connection completes a request before the next one opens, so the
  // first in the list has been idle the longest.
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<TestConnection>(server_->Port()));
    ASSERT_EQ(open.back()->Exchange("GET", "/currencies").status, 200);
  }
  // The fifth connection. It must be served, at the cost of the first one and of no other.
  auto newcomer = std::make_unique<TestConnection>(server_->Port());
  EXPECT_EQ(newcomer->Exchange("GET", "/currencies").status, 200);
  EXPECT_TRUE(open.front()->ClosedByServerWithin(std::chrono::seconds(5)));
  // The evicted client must see a plain close. An unrequested response would be mistaken for the
  // answer to whatever it sends next.
  EXPECT_TRUE(open.front()->Received().empty()) << open.front()->Received();
  // Puts the newcomer in the place of the closed connection, so four are open again. The exchange
  // on each then shows that the other three survived the eviction.
  open.erase(open.begin());
  open.push_back(std::move(newcomer));
  for (auto& connection : open) EXPECT_EQ(connection->Exchange("GET", "/currencies").status, 200);

  // Heads complete, bodies pending: every connection is busy and none may be closed. The
  // interim 100 answer says the server has read the head.
  const std::string body = R"({"from":5,"to":6})";
  const std::string head = fmt::format(
      "POST /history/ltv HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer user-u1\r\n"
      "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
      body.size());
  // Reading the interim 100 on each connection before going on makes sure that the server counts
  // all four as busy when the extra one arrives.
  for (auto& connection : open) {
    connection->SendRaw(head);
    ASSERT_EQ(connection->Read().status, 100);
  }
  TestConnection extra(server_->Port());
  (void)extra.TrySendRaw("GET /currencies HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(extra.ClosedByServerWithin(std::chrono::seconds(5)));
  // The refusal is sent without waiting; a reset may overtake it.
  const bool refused = extra.Received().empty() || extra.Received().starts_with("HTTP/1.1 503 ");
  EXPECT_TRUE(refused);
  // The refused connection must not have disturbed the four requests under way: each one gets its
  // body through and is answered.
  for (auto& connection : open) {
    connection->SendRaw(body);
    EXPECT_EQ(connection->Read().status, 200);
  }
}

// The request's trace: the caller's when its traceparent is sound, a new one otherwise; the
// handler's context and log lines carry it, and every answer the handler path gives (the
// controller's, the framework's refusals after the match) names it in traceresponse.
TEST_F(ServerTest, TraceparentIsContinuedOrReplacedAndTheAnswerNamesTheTrace) {
  constexpr std::string_view kTraceID = "4bf92f3577b34da6a3ce929d0e0e4736";
  // The parts are version, trace ID, the caller's span ID and flags, joined by dashes.
  const std::string valid = "00-" + std::string(kTraceID) + "-00f067aa0ba902b7-01";
  echo_->on_recent = [](const Request& request) {
    // Takes the trace from two places: the request's context, and the current trace that log lines
    // use. They are reported separately so that the test can require them to agree.
    const auto* trace = request.Context().Trace();
    const auto* logged = core::CurrentTrace();
    return Response::JSON(200, {{"trace", trace ? json::value(trace->TraceID()) : nullptr},
                                {"span", trace ? json::value(trace->SpanID()) : nullptr},
                                {"logged", logged ? json::value(logged->TraceID()) : nullptr}});
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    // Whether the server must keep the caller's trace ID. When false it must have made up another.
    bool continued;
  };
  // The UpperCase ID has the same digits as the valid one but is still not accepted, so the check
  // must not fold case. A refused traceparent does not fail the request; it still gets a 200 with
  // a new trace.
  const std::vector<Case> cases = {
      {"Valid", {{"traceparent", valid}, {"tracestate", "v=1"}}, true},
      {"Absent", {}, false},
      {"UpperCase",
       {{"traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"}},
       false},
      {"ZeroTraceID",
       {{"traceparent", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    headers.push_back(Token("user-u1"));
    const auto answer = Call("GET", "/recent", headers);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto seen = Seen(answer);
    ASSERT_TRUE(seen.at("trace").is_string());
    const std::string trace(seen.at("trace").as_string());
    const std::string span(seen.at("span").as_string());
    // Compares two truths, so it covers both directions: the ID is kept when it should be, and
    // replaced when it should not.
    EXPECT_EQ(trace == kTraceID, c.continued);
    EXPECT_EQ(seen.at("logged"), seen.at("trace"));
    // The caller's span is the parent of the server's, so even a continued trace must get a span
    // ID of its own.
    EXPECT_NE(span, "00f067aa0ba902b7");
    ASSERT_TRUE(answer.headers.contains("traceresponse"));
    // Ties the header to what the handler saw: same trace, same span, flags 01.
    EXPECT_EQ(answer.headers.at("traceresponse"), "00-" + trace + "-" + span + "-01");
  }

  // A refusal after the match keeps its {message} body and still names its trace.
  const auto refused = Call("GET", "/recent", {{"traceparent", valid}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(MessageOf(refused), StartsWith("security requirements failed: "));
  ASSERT_TRUE(refused.headers.contains("traceresponse"));
  // The refusal's body does not give the span, so the check stops after the trace ID and its dash.
  EXPECT_THAT(refused.headers.at("traceresponse"), StartsWith("00-" + std::string(kTraceID) + "-"));

  const auto samples = customer::testing::ParseSamples(metrics_->Serialize());
  const auto taken = [&](const std::string& how) {
    return customer::testing::Sample(samples, "customer_traceparent_total",
                                     {{"edge", "rest"}, {"traceparent", how}});
  };
  // The five requests add up: Valid and the refused call were accepted, Absent had no header, and
  // UpperCase and ZeroTraceID were invalid, 2 + 1 + 2.
  EXPECT_EQ(taken("accepted"), 2);
  EXPECT_EQ(taken("absent"), 1);
  EXPECT_EQ(taken("invalid"), 2);
}

}  // namespace
}  // namespace customer::http
