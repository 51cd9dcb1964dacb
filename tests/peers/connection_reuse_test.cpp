// HTTP peer calls over kept connections: what reuse must not change (each call's own headers,
// body and deadline) and what it must survive (a peer that went away, calls in parallel).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/request.h"
#include "support/stub_http_server.h"

namespace customer::peers {
namespace {

using namespace std::chrono_literals;
using customer::testing::StubHTTPServer;
using Reply = StubHTTPServer::Reply;

constexpr const char* kJSON = "application/json";

// Port 0 leaves the choice of a free port to the system; the restart test passes a number to come
// back on the same one.
StubHTTPServer KeepAliveServer(StubHTTPServer::Handler handler, int port = 0) {
  return StubHTTPServer(std::move(handler), {.keep_alive = true, .port = port});
}

Reply Ok(const StubHTTPServer::Request&) { return Reply{200, kJSON, "{}"}; }

// Fills in nothing but the URL, which makes the call a plain GET. The default context has no
// deadline, so a test that needs the call to end early passes its own.
core::Result<RawResponse> Call(const StubHTTPServer& server, std::string path,
                               const core::Context& ctx = core::Context::Background()) {
  return MakeRequest(ctx, RequestSettings{server.BaseURL() + path, {}, {}, {}, {}});
}

TEST(PeerConnectionReuseTest, CallsInARowShareOneConnection) {
  auto server = KeepAliveServer(Ok);
  // Each call is complete before the next begins, so its connection is idle and can be taken
  // again.
  for (int i = 0; i < 5; ++i) {
    const auto result = Call(server, "/x");
    ASSERT_TRUE(result.has_value()) << result.error().Text();
  }
  EXPECT_EQ(server.Connections(), 1);
}

// Two calls made one after the other against the same server. The expectations below describe the
// second request as the server received it, along with whether it came over the first one's
// connection.
struct CarryOverCase {
  const char* name;
  RequestSettings first;  // URL is a path, joined to the server's base
  RequestSettings second;
  bool same_connection;
  // What the second request must look like at the peer.
  std::string method;
  std::string target;
  std::optional<std::string> body;             // not looked at when absent
  std::map<std::string, std::string> headers;  // must be present with these values
  std::vector<std::string> absent;             // must not be present
};

void PrintTo(const CarryOverCase& c, std::ostream* os) { *os << c.name; }

class PeerCarryOverTest : public ::testing::TestWithParam<CarryOverCase> {};

TEST_P(PeerCarryOverTest, NothingOfOneCallReachesTheNext) {
  const auto& c = GetParam();
  // A client that followed the 302 would ask for "/moved" next, and that extra request would show
  // up in the server's record.
  auto server = KeepAliveServer([](const StubHTTPServer::Request& request) {
    if (request.target == "/redirect") return Reply{302, "", "", {{"Location", "/moved"}}};
    return Reply{200, kJSON, "{}"};
  });
  // Taken by value because the path is turned into a full URL here, while the parameter itself is
  // const.
  for (RequestSettings settings : {c.first, c.second}) {
    settings.URL = server.BaseURL() + settings.URL;
    const auto result = MakeRequest(core::Context::Background(), settings);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
  }
  // A third request would be a redirect followed where it must not be.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& second = requests[1];
  // Compares two booleans, so a case fails both when a connection is wrongly shared and when it is
  // wrongly replaced.
  EXPECT_EQ(second.connection == requests[0].connection, c.same_connection);
  EXPECT_EQ(second.method, c.method);
  EXPECT_EQ(second.target, c.target);
  if (c.body) EXPECT_EQ(second.body, *c.body);
  for (const auto& [name, value] : c.headers) {
    // Has to come before at(), which throws on a missing name. The cases give header names in
    // lower case although the settings send "Authorization".
    ASSERT_TRUE(second.headers.contains(name)) << name;
    EXPECT_EQ(second.headers.at(name), value) << name;
  }
  for (const auto& name : c.absent) EXPECT_FALSE(second.headers.contains(name)) << name;
}

RequestSettings Plain(std::string path) { return RequestSettings{std::move(path), {}, {}, {}, {}}; }

RequestSettings WithAuthorization() {
  auto settings = Plain("/user/1");
  // The second header is there to show that ordinary custom headers are cleared between calls, not
  // just the authorization.
  settings.Headers = {{"Authorization", "Bearer first-callers-token"}, {"X-Trace", "a"}};
  return settings;
}

RequestSettings WithOtherAuthorization() {
  auto settings = Plain("/user/2");
  settings.Headers = {{"Authorization", "Bearer second"}};
  return settings;
}

// Sets a body and a query at once, so the following GET can be checked for leftovers of both: a
// target of "/x" without "?to=RUB", and no content-length.
RequestSettings WithBody() {
  auto settings = Plain("/translate");
  settings.Body = boost::json::object{{"amount", 5}};
  settings.QueryParams = {{"to", "RUB"}};
  return settings;
}

// The path can be changed so that the same form can be aimed at the redirecting target.
RequestSettings WithForm(std::string path = "/generate") {
  auto settings = Plain(std::move(path));
  settings.Headers = {{"Authorization", "Bearer form-token"}};
  settings.Form = {FormPart{"file", "content", "a.docx", "application/octet-stream"}};
  return settings;
}

// Where a form is on either side, same_connection is false: a form neither takes a kept connection
// nor leaves one behind for the next call. An omitted .body stays nullopt and is not compared,
// whereas .body = "" demands an empty one. The form cases leave it out because their body is a
// multipart encoding.
std::vector<CarryOverCase> CarryOverCases() {
  return {
      {.name = "AuthorizationDoesNotLeak",
       .first = WithAuthorization(),
       .second = Plain("/x"),
       .same_connection = true,
       .method = "GET",
       .target = "/x",
       .body = "",
       .absent = {"authorization", "x-trace"}},
      {.name = "EachCallHasItsOwnAuthorization",
       .first = WithAuthorization(),
       .second = WithOtherAuthorization(),
       .same_connection = true,
       .method = "GET",
       .target = "/user/2",
       .body = "",
       .headers = {{"authorization", "Bearer second"}},
       .absent = {"x-trace"}},
      {.name = "BodyAndQueryDoNotLeak",
       .first = WithBody(),
       .second = Plain("/x"),
       .same_connection = true,
       .method = "GET",
       .target = "/x",
       .body = "",
       .absent = {"content-length"}},
      {.name = "AGetAfterAFormIsAPlainGet",
       .first = WithForm(),
       .second = Plain("/x"),
       .same_connection = false,
       .method = "GET",
       .target = "/x",
       .body = "",
       .absent = {"authorization", "content-type"}},
      {.name = "AFormAfterABodyIsAPost",
       .first = WithBody(),
       .second = WithForm(),
       .same_connection = false,
       .method = "POST",
       .target = "/generate"},
      // A GET follows redirects; a form post must not.
      {.name = "AFormAfterAGetDoesNotFollowRedirects",
       .first = Plain("/x"),
       .second = WithForm("/redirect"),
       .same_connection = false,
       .method = "POST",
       .target = "/redirect"},
      // A form must never be resent by libcurl after a kept connection died under it.
      {.name = "AFormHasAConnectionOfItsOwn",
       .first = Plain("/x"),
       .second = WithForm(),
       .same_connection = false,
       .method = "POST",
       .target = "/generate",
       .headers = {{"authorization", "Bearer form-token"}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Sequences, PeerCarryOverTest, ::testing::ValuesIn(CarryOverCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The peer holds back its answer to "/slow" until released; everything else is answered.
class HeldSlowPath {
 public:
  // The handler captures this, so the object has to outlive the server that runs it. It serves a
  // single "/slow" request: a second would set the arrival promise again, which throws.
  StubHTTPServer::Handler Handler() {
    return [this](const StubHTTPServer::Request& request) {
      if (request.target == "/slow") {
        // Signals before blocking, otherwise a test waiting for the arrival and a handler waiting
        // for the release would hold each other up forever.
        arrived_.set_value();
        release_.wait();
      }
      return Reply{200, kJSON, "{}"};
    };
  }
  // Can be called once per object, since a promise hands out its future a single time.
  void WaitArrived() { arrived_.get_future().wait(); }
  void Release() { release_promise_.set_value(); }

 private:
  std::promise<void> arrived_;
  std::promise<void> release_promise_;
  // Declared after release_promise_ because members are initialised in that order and this one
  // takes its future from the promise.
  std::shared_future<void> release_ = release_promise_.get_future().share();
};

// Two ways for a context to end a call in flight. The deadline case gives up after 200ms; the
// cancel case has 30s, long enough that its cancellation comes first.
struct EndCase {
  const char* name;
  std::chrono::milliseconds timeout;
  bool cancel;  // cancelled once the peer has the request
  std::string text;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class PeerReusedEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(PeerReusedEndTest, TheContextEndsACallOnAKeptConnectionThatIsThenGivenUp) {
  const auto& c = GetParam();
  // Declared before the server so that it is destroyed after it, as the server's handler points
  // into it.
  HeldSlowPath held;
  auto server = KeepAliveServer(held.Handler());
  // Leaves a kept connection behind for the held call to pick up; the comparison of requests 0 and
  // 1 below relies on it.
  ASSERT_TRUE(Call(server, "/fast"));

  const auto ctx =
      core::Context::WithCancel(core::Context::WithTimeout(core::Context::Background(), c.timeout));
  // The call blocks this thread, so the cancellation has to come from another. Waiting for the
  // arrival makes sure that it hits a request already sent rather than one not yet started.
  std::thread canceller([&] {
    if (!c.cancel) return;
    held.WaitArrived();
    ctx.Cancel();
  });
  const auto ended = Call(server, "/slow", ctx);
  canceller.join();
  // Comes before the assertions, because a failed ASSERT returns from the test and would leave the
  // handler blocked while the server is being destroyed.
  held.Release();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().Text(), "Get \"" + server.BaseURL() + "/slow\": " + c.text);

  const auto after = Call(server, "/fast");
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].connection, requests[0].connection) << "the held call was not reused";
  // The connection of the ended call may hold its late answer: it is never read as the next.
  EXPECT_NE(requests[2].connection, requests[1].connection);
}

INSTANTIATE_TEST_SUITE_P(Ends, PeerReusedEndTest,
                         ::testing::Values(EndCase{"Deadline", 200ms, false,
                                                   "context deadline exceeded"},
                                           EndCase{"Cancel", 30s, true, "context canceled"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeerConnectionReuseTest, APeerRestartedOnTheSamePortIsReachedAgain) {
  int port = 0;
  {
    // The inner scope ends this server and frees its port before the second one binds it. The
    // client is then left with a kept connection whose peer is gone.
    auto first = KeepAliveServer(Ok);
    port = first.Port();
    ASSERT_TRUE(Call(first, "/x"));
  }
  auto second = KeepAliveServer(Ok, port);
  const auto result = Call(second, "/x");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // The new server starts with an empty record, so one request means that the call reached it and
  // was delivered once.
  EXPECT_EQ(second.Requests().size(), 1u);
}

TEST(PeerConnectionReuseTest, ParallelCallsEachGetTheirOwnAnswer) {
  // Echoes the target in the body, which lets a caller tell its own answer from one meant for
  // another thread.
  auto server = KeepAliveServer([](const StubHTTPServer::Request& request) {
    return Reply{200, kJSON, boost::json::serialize(boost::json::object{{"_id", request.target}})};
  });
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 25;
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the rest
    // is shared by reference until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        const auto result = Call(server, path);
        // For thread 3 and call 7 this is {"_id":"/t3/7"}, a text that no other of the 200 calls
        // expects.
        const std::string expected = R"({"_id":")" + path + R"("})";
        if (!result || result->Body != expected) {
          // The threads share this list, so appends are serialised. It is read without the lock
          // after the joins.
          std::lock_guard lock(mutex);
          wrong.push_back(path + ": " + (result ? result->Body : result.error().Text()));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The streamed part is evaluated only when the expectation fails, so front() is not reached on
  // an empty vector.
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  // No more connections than calls at once: the others were reused.
  EXPECT_LE(server.Connections(), kThreads);
}

}  // namespace
}  // namespace customer::peers
