/*
 * Runs the peer request functions against a local stub server and checks both what they return and
 * what reached the server. The decoding cases go through Get, which makes the request and sorts
 * the answer into a success body, an error body or a failure. The tests on MakeRequest cover
 * refusal before sending, cancellation and deadlines, where the text of the error is part of what
 * callers get. JoinPath is checked first on its own and then through a real request, to show that
 * its escaping survives the trip. Tests that hold an answer back must release it before the stub
 * is destroyed.
 */
#include "peers/request.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "models/user.h"
#include "peers/fastify_error.h"
#include "support/child_process.h"
#include "support/stub_http_server.h"

namespace customer::peers {
namespace {

using customer::testing::StubHTTPServer;
using Reply = StubHTTPServer::Reply;

constexpr const char* kJSON = "application/json";
constexpr const char* kFastify404 =
    R"({"statusCode":404,"error":"Not Found","message":"user not found"})";

struct DecodeCase {
  const char* name;
  Reply reply;
  // Expected outcome: the status with either a body id or an error message, or a failure
  // whose text contains `failure`.
  int status = 0;
  std::optional<std::string> body_id;
  std::optional<std::string> error_message;
  // A non-empty text selects the failure branch of the test, and the status and the two optionals
  // are then not looked at.
  std::string failure;
};

class PeerDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PeerDecodeTest, ClassifiesByStatusAndDecodesByContentType) {
  const auto& c = GetParam();
  // The handler reads the case by reference and returns a copy of its reply, so one case can
  // answer more than one request.
  StubHTTPServer server([&](const StubHTTPServer::Request& request) {
    // The redirect case answers its target from the same server.
    if (request.target == "/moved") return Reply{200, kJSON, R"({"_id":"moved-user"})"};
    return c.reply;
  });
  RequestSettings settings;
  settings.URL = server.BaseURL() + "/user/u1";
  // The first type is decoded from a success answer and the second from an error answer. Status
  // 201 fills Body with a User, while 418 fills Error with a FastifyError.
  const auto result = Get<models::User, FastifyError>(core::Context::Background(), settings);

  if (!c.failure.empty()) {
    // The streamed message is evaluated only when the assertion fails, which is when the result
    // holds a value and can be dereferenced.
    ASSERT_FALSE(result.has_value()) << "status " << result->StatusCode;
    EXPECT_NE(result.error().Text().find(c.failure), std::string::npos) << result.error().Text();
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->StatusCode, c.status);
  // Presence is compared before the contents are read. This makes the dereferences below valid and
  // also fails an answer that fills both Body and Error, or neither.
  ASSERT_EQ(result->Body.has_value(), c.body_id.has_value());
  ASSERT_EQ(result->Error.has_value(), c.error_message.has_value());
  if (c.body_id) EXPECT_EQ(result->Body->ID, *c.body_id);
  if (c.error_message) EXPECT_EQ(result->Error->Message, *c.error_message);
}

// Sets the body id and leaves the error message and failure unset, so the test requires a Body and
// no Error.
DecodeCase Success(const char* name, Reply reply, int status, std::string id) {
  return {name, std::move(reply), status, std::move(id), std::nullopt, {}};
}
// The counterpart of Success: the message is set and the body id is not, so a decoded Body would
// fail the case.
DecodeCase ErrorAnswer(const char* name, Reply reply, int status, std::string message) {
  return {name, std::move(reply), status, std::nullopt, std::move(message), {}};
}
// The status is a filler 0, because the failure branch returns before comparing it.
DecodeCase Failure(const char* name, Reply reply, std::string failure) {
  return {name, std::move(reply), 0, std::nullopt, std::nullopt, std::move(failure)};
}

// The status picks the type and the content type picks how strictly the body is read, so both vary
// here. A 404 with a JSON body is an answer with an Error, but the same status with plain text is
// a failure. The redirect expects status 200 and the id from /moved, not the 302. Undecodable
// success bodies fail too: empty, a number where email should be a string, or an array instead of
// an object.
INSTANTIATE_TEST_SUITE_P(
    Answers, PeerDecodeTest,
    ::testing::Values(
        Success("Ok", Reply{200, kJSON, R"({"_id":"u1","login":"x"})"}, 200, "u1"),
        Success("CreatedIsSuccess", Reply{201, kJSON, R"({"_id":"u1"})"}, 201, "u1"),
        ErrorAnswer("NotFoundWithErrorBody", Reply{404, kJSON, kFastify404}, 404, "user not found"),
        ErrorAnswer("BadRequest", Reply{400, kJSON, R"({"message":"bad id"})"}, 400, "bad id"),
        ErrorAnswer("Teapot", Reply{418, kJSON, R"({"message":"short and stout"})"}, 418,
                    "short and stout"),
        Success("RedirectIsFollowed", Reply{302, "", "", {{"Location", "/moved"}}}, 200,
                "moved-user"),
        Failure("EmptySuccessBody", Reply{200, kJSON, ""}, "incomplete JSON"),
        Failure("HTMLServerError", Reply{500, "text/html", "<html><body>oops</body></html>"},
                "syntax error"),
        Failure("ErrorBodyNotJSON", Reply{404, kJSON, "Not Found"}, "syntax error"),
        // Exactly "application/json" reads the first value and ignores the rest ...
        Success("TwoValuesExactJSON", Reply{200, kJSON, R"({"_id":"first"}{"_id":"second"})"}, 200,
                "first"),
        Success("TrailingGarbageExactJSON", Reply{200, kJSON, R"({"_id":"first"} <html>)"}, 200,
                "first"),
        // ... any other type, a character set parameter included, must hold exactly one.
        Failure("TwoValuesWithCharset",
                Reply{200, "application/json; charset=utf-8", R"({"_id":"a"}{"_id":"b"})"},
                "extra data"),
        Success("OneValueWithCharset",
                Reply{200, "application/json; charset=utf-8", R"({"_id":"a"})"}, 200, "a"),
        Success("NoContentType", Reply{200, "", R"( {"_id":"a"} )"}, 200, "a"),
        Success("UnknownKeysIgnored", Reply{200, kJSON, R"({"_id":"a","role":"x","n":[1]})"}, 200,
                "a"),
        Failure("WrongTypeInBody", Reply{200, kJSON, R"({"_id":"a","email":5})"},
                "\"email\" is not a string"),
        Failure("BodyNotAnObject", Reply{200, kJSON, R"(["a"])"}, "not a JSON object")),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerRequestTest, SendsHeadersAndSortedEncodedQueryAfterTheExistingQuery) {
  StubHTTPServer server([](const auto&) { return Reply{200, kJSON, "{}"}; });
  RequestSettings settings;
  // The URL already has a query, so the added parameters must be joined with an ampersand and not
  // a second question mark.
  settings.URL = server.BaseURL() + "/translate?from=RUB";
  settings.Headers = {{"Content-Type", kJSON}, {"Authorization", "Bearer t"}};
  // Given out of key order, with values holding characters that would otherwise split the query.
  settings.QueryParams = {{"to", "a&b c"}, {"amount", "100"}, {"note", "x=y/ü"}};
  const auto result = Get<FastifyError, FastifyError>(core::Context::Background(), settings);
  ASSERT_TRUE(result.has_value()) << result.error().Text();

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The existing from=RUB stays first although amount sorts before it; only the added keys are
  // sorted. In the values a space becomes +, the ampersand %26, the equals sign %3D, the slash
  // %2F, and ü its two UTF-8 bytes %C3%BC.
  EXPECT_EQ(requests[0].target, "/translate?from=RUB&amount=100&note=x%3Dy%2F%C3%BC&to=a%26b+c");
  // The header was set as Content-Type but is looked up in lower case in what the stub recorded.
  EXPECT_EQ(requests[0].headers.at("content-type"), kJSON);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer t");
  EXPECT_TRUE(requests[0].body.empty());
}

// Each call made for a traced request carries the request's trace id with a parent id of its
// own, and the caller's tracestate unchanged; a call for no trace carries neither.
TEST(PeerRequestTest, TracedCallsCarryTheTraceWithAParentIdEach) {
  StubHTTPServer server([](const auto&) { return Reply{200, kJSON, "{}"}; });
  RequestSettings settings;
  settings.URL = server.BaseURL() + "/user/a";
  core::TraceOrigin origin{};
  // The traceparent fields are version, 32-digit trace id, 16-digit parent id and flags. The
  // second argument is the tracestate that must be passed on as it is.
  const auto trace = core::AcceptTrace("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                                       "vendor=x", origin);
  const auto traced = core::Context::WithTrace(core::Context::Background(), trace);
  // The extra parentheses keep the comma between the template arguments from splitting the macro
  // argument. The same context and settings are used twice, so a parent id that differs between
  // the two requests must be made per call.
  ASSERT_TRUE((Get<FastifyError, FastifyError>(traced, settings).has_value()));
  ASSERT_TRUE((Get<FastifyError, FastifyError>(traced, settings).has_value()));
  ASSERT_TRUE((Get<FastifyError, FastifyError>(core::Context::Background(), settings).has_value()));

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> parents;
  // The calls ran one after another, so the first two recorded requests are the traced ones and
  // the third is the untraced one.
  for (int i = 0; i < 2; ++i) {
    const auto& headers = requests[i].headers;
    // Stops the test before the lookup below, since at throws on a missing key.
    ASSERT_TRUE(headers.contains("traceparent"));
    const auto parsed = core::ParseTraceparent(headers.at("traceparent"));
    ASSERT_TRUE(parsed.has_value()) << headers.at("traceparent");
    // The view is built with an explicit length, so it does not depend on a terminating zero after
    // the 32 digits. The parent id below is read the same way with 16.
    EXPECT_EQ(std::string_view(parsed->trace_id.data(), 32), "4bf92f3577b34da6a3ce929d0e0e4736");
    parents.emplace_back(parsed->parent_id.data(), 16);
    // The parent id sent must be neither the span id of the accepted trace nor the parent id that
    // arrived in its header.
    EXPECT_NE(parents.back(), trace.SpanID());
    EXPECT_NE(parents.back(), "00f067aa0ba902b7");
    EXPECT_EQ(headers.at("tracestate"), "vendor=x");
  }
  EXPECT_NE(parents[0], parents[1]);
  EXPECT_FALSE(requests[2].headers.contains("traceparent"));
  EXPECT_FALSE(requests[2].headers.contains("tracestate"));
}

TEST(PeerRequestTest, BodyIsSentAsJSONWhenPresent) {
  StubHTTPServer server([](const auto&) { return Reply{200, kJSON, "{}"}; });
  RequestSettings settings;
  settings.URL = server.BaseURL() + "/x";
  settings.Body = boost::json::object{{"amount", 5}};
  ASSERT_TRUE((Get<FastifyError, FastifyError>(core::Context::Background(), settings)));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // A body does not change the method: the request is still a GET.
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].body, R"({"amount":5})");
}

TEST(PeerRequestTest, NoAnswerIsAnErrorNamingTheURL) {
  // FreePort supplies a port where no server is started, so the connection itself fails.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(customer::testing::FreePort()) + "/u";
  RequestSettings settings;
  settings.URL = url;
  const auto result = MakeRequest(core::Context::Background(), settings);
  ASSERT_FALSE(result.has_value());
  // Only the prefix is compared, because the reason after it comes from the failed connection.
  EXPECT_TRUE(result.error().Text().starts_with("Get \"" + url + "\": ")) << result.error().Text();
}

TEST(PeerRequestTest, RefusesBeforeSendingWhatCannotBeSent) {
  StubHTTPServer server([](const auto&) { return Reply{200, kJSON, "{}"}; });
  struct Case {
    RequestSettings settings;
    std::string error;
  };
  // The first member is the URL and the second the headers. The header value with a line break
  // would end its own header line and start an X-Admin header if it were sent. The file URL
  // parses, so its error starts with Get and not with parse.
  const std::vector<Case> cases = {
      {{"not a url", {}, {}, {}}, "parse \"not a url\": "},
      {{server.BaseURL(), {{"X-Note", "a\r\nX-Admin: yes"}}, {}, {}},
       "invalid header field value for \"X-Note\""},
      {{server.BaseURL(), {{"Bad Name", "v"}}, {}, {}}, "invalid header field name \"Bad Name\""},
      {{"file:///etc/passwd", {}, {}, {}}, "Get \"file:///etc/passwd\": "},
  };
  for (const auto& c : cases) {
    const auto result = MakeRequest(core::Context::Background(), c.settings);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_TRUE(result.error().Text().starts_with(c.error)) << result.error().Text();
  }
  // The two header cases point at this server, so an empty list shows that they were refused
  // before anything was sent.
  EXPECT_TRUE(server.Requests().empty());
}

// The peer holds the answer back until the test lets it go.
class HeldAnswer {
 public:
  // The handler captures this, so the object must be declared before the server that runs it. It
  // serves one request: a second would set the same promise again, which throws.
  StubHTTPServer::Handler Handler() {
    return [this](const auto&) {
      // Signals arrival before blocking, so a waiting test knows that the request has reached the
      // peer and is still unanswered.
      arrived_.set_value();
      release_.get_future().wait();
      return Reply{200, kJSON, "{}"};
    };
  }
  // Can be called once per object, because a promise hands out its future a single time.
  void WaitArrived() { arrived_.get_future().wait(); }
  // May come before the handler starts waiting, since the promise keeps its state. A second call
  // would throw.
  void Release() { release_.set_value(); }

 private:
  std::promise<void> arrived_;
  std::promise<void> release_;
};

TEST(PeerRequestTest, CancellingTheContextAbortsTheCall) {
  HeldAnswer held;
  StubHTTPServer server(held.Handler());
  const auto ctx = core::Context::WithCancel(core::Context::Background());
  // MakeRequest blocks until the call ends, so it runs on another thread while this one cancels.
  auto call = std::async(std::launch::async, [&] {
    return MakeRequest(ctx, RequestSettings{server.BaseURL() + "/slow", {}, {}, {}});
  });
  // Without this wait the cancel could come before the request is sent, which is the case
  // AnEndedContextSendsNothing covers.
  held.WaitArrived();
  ctx.Cancel();
  // The answer is still held here, so the call can end only through the cancellation. A call that
  // ignored it would block.
  const auto result = call.get();
  // Comes before the assertions because a failed ASSERT returns from the test, which would leave
  // the handler blocked while the server is destroyed.
  held.Release();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "Get \"" + server.BaseURL() + "/slow\": context canceled");
}

TEST(PeerRequestTest, TheContextDeadlineBoundsTheCall) {
  HeldAnswer held;
  StubHTTPServer server(held.Handler());
  const auto ctx =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  // Returns once the 200 ms have passed, as the peer does not answer before the release below.
  const auto result = MakeRequest(ctx, RequestSettings{server.BaseURL() + "/slow", {}, {}, {}});
  held.Release();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(),
            "Get \"" + server.BaseURL() + "/slow\": context deadline exceeded");
}

TEST(PeerRequestTest, AnEndedContextSendsNothing) {
  StubHTTPServer server([](const auto&) { return Reply{200, kJSON, "{}"}; });
  const auto ctx = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the call is made, so the request must fail without reaching the server.
  ctx.Cancel();
  const auto result = MakeRequest(ctx, RequestSettings{server.BaseURL() + "/x", {}, {}, {}});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Text().ends_with("context canceled"));
  EXPECT_TRUE(server.Requests().empty());
}

struct JoinCase {
  const char* name;
  std::string base;
  std::string id;
  std::string joined;  // empty when the base must be refused
};

class JoinPathTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPathTest, AppendsTheIdAsOneSegment) {
  const auto& c = GetParam();
  const auto result = JoinPath(c.base, c.id);
  if (c.joined.empty()) {
    // Dereferencing the result in the message is valid because the message is built only if a
    // value came back.
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_TRUE(result.error().Text().starts_with("parse \"" + c.base + "\": "));
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(*result, c.joined);
}

// An id is escaped so that it cannot add a segment or start a query: a/b becomes a%2Fb and a space
// %20, not the + used in queries. Dots are escaped only when they are the whole id, as . and ..
// would move within the path, so a.b..c stays as it is. A trailing slash on the base is not
// doubled, a query stays behind the new segment, and an empty id leaves just the slash.
INSTANTIATE_TEST_SUITE_P(
    Paths, JoinPathTest,
    ::testing::Values(
        JoinCase{"Plain", "http://auth:8000/user", "abc", "http://auth:8000/user/abc"},
        JoinCase{"BaseWithTrailingSlash", "http://auth/user/", "abc", "http://auth/user/abc"},
        JoinCase{"BaseWithoutPath", "http://auth", "abc", "http://auth/abc"},
        JoinCase{"QueryStays", "https://auth/user?v=2", "abc", "https://auth/user/abc?v=2"},
        JoinCase{"SlashIsEscaped", "http://auth/user", "a/b", "http://auth/user/a%2Fb"},
        JoinCase{"DotDotCannotClimb", "http://auth/user", "..", "http://auth/user/%2E%2E"},
        JoinCase{"SingleDot", "http://auth/user", ".", "http://auth/user/%2E"},
        JoinCase{"DotsInsideStay", "http://auth/user", "a.b..c", "http://auth/user/a.b..c"},
        JoinCase{"ReservedCharacters", "http://auth/user",
                 "a b?#%;=", "http://auth/user/a%20b%3F%23%25%3B%3D"},
        JoinCase{"NonASCII", "http://auth/user", "ид", "http://auth/user/%D0%B8%D0%B4"},
        JoinCase{"EmptyId", "http://auth/user", "", "http://auth/user/"},
        JoinCase{"NotAURL", "auth user", "abc", ""}, JoinCase{"Empty", "", "abc", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerRequestTest, AnIdWithASlashReachesThePeerAsOneSegment) {
  StubHTTPServer server([](const auto&) { return Reply{200, kJSON, "{}"}; });
  // This id is not exactly .., so its dots stay and the two slashes become %2F.
  const auto url = JoinPath(server.BaseURL() + "/user", "../admin/x");
  ASSERT_TRUE(url.has_value());
  ASSERT_TRUE(MakeRequest(core::Context::Background(), RequestSettings{*url, {}, {}, {}}));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The target arrives still escaped, so sending neither decodes %2F nor resolves the dots.
  // Decoded and resolved, the path would be /admin/x.
  EXPECT_EQ(requests[0].target, "/user/..%2Fadmin%2Fx");
}

}  // namespace
}  // namespace customer::peers
