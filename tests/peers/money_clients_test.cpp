/*
 * Checks the tariff client and the currency client over real HTTP against a stub server. The
 * tariff tests follow the bearer token into the request header and make sure it never reaches the
 * log, then cover single lookups and lists of ids. The currency tests cover the query string and
 * the range of amounts accepted. Parameterised cases pair a stub answer with the expected value or
 * with an error kind and text, and a failure is also compared with its log entry. The last part
 * runs both clients through one table against a peer that is down and one that does not answer in
 * time.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "peers/currency_client.h"
#include "peers/veltrin_client.h"
#include "support/child_process.h"
#include "support/locked_log.h"
#include "support/stub_http_server.h"
#include "support/wait.h"

namespace customer::peers {
namespace {

using customer::testing::StubHTTPServer;
using Reply = StubHTTPServer::Reply;
using namespace std::chrono_literals;

constexpr const char* kJSON = "application/json";
// The middle part is a readable marker: tests search log lines and error texts for
// "secret-payload" to prove that the token does not leak there.
constexpr const char* kToken = "eyJhbGciOiJSUzI1NiJ9.secret-payload.signature";

using LogLines = customer::testing::LockedLog;

// Gives "<missing>" for an absent key or a value that is not a string, so a check fails with a
// readable difference and does not throw.
std::string Text(const boost::json::object& entry, std::string_view key) {
  const auto* value = entry.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : "<missing>";
}

// The clients are expected to report "message" alone; "statusCode" repeats the HTTP status and
// "error" is the same for all cases.
Reply PeerError(int status, const char* message) {
  return Reply{status, kJSON,
               boost::json::serialize(boost::json::object{
                   {"statusCode", status}, {"error", "reason"}, {"message", message}})};
}

// Takes the server's base without a path and adds "/tariff" itself, so an id "t1" is requested as
// "/tariff/t1". `log` has to outlive the client that logs to it.
HTTPVeltrinClient Veltrin(LogLines& log, const std::string& base) {
  return HTTPVeltrinClient(log.Logger(), VeltrinClientSettings{base + "/tariff"});
}

// --- tariff catalogue -----------------------------------------------------------------------

struct TariffAnswer {
  // Used as the test name, so only letters, digits and underscores are allowed, and no two cases
  // may share one.
  const char* name;
  Reply reply;
  const core::ErrorType* kind;  // nullptr for success
  std::string text;             // the whole error text, or a part of it for a failed call
  // True when the peer's own message is reported, which allows comparing the whole text; false
  // when the answer could not be decoded.
  bool error_answer = false;
};

// Test names and failure messages show the case by its name.
void PrintTo(const TariffAnswer& c, std::ostream* os) { *os << c.name; }

class VeltrinAnswerTest : public ::testing::TestWithParam<TariffAnswer> {};

// Request checks come first and apply to every case, because the request must not depend on how
// the peer answers.
TEST_P(VeltrinAnswerTest, ForwardsTheTokenAndMapsTheAnswer) {
  const auto& c = GetParam();
  StubHTTPServer server([&](const auto&) { return c.reply; });
  LogLines log;
  const auto tariff =
      Veltrin(log, server.BaseURL()).GetTariff(core::Context::Background(), kToken, "t1");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/tariff/t1");
  // The caller passes the bare token; the "Bearer " prefix is added by the client.
  EXPECT_EQ(requests[0].headers.at("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[0].headers.at("content-type"), kJSON);
  // Placed before the split into success and failure, so the raw lines of each case are searched,
  // whichever field the token might turn up in.
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("secret-payload"), std::string::npos) << line;
  }

  // On success nothing may be logged, and the return keeps the code below from reading an error
  // that does not exist.
  if (c.kind == nullptr) {
    ASSERT_TRUE(tariff.has_value()) << tariff.error().Text();
    EXPECT_EQ(tariff->ID, "t1");
    EXPECT_TRUE(log.Lines().empty());
    return;
  }
  ASSERT_FALSE(tariff.has_value());
  EXPECT_TRUE(tariff.error().IsType(*c.kind)) << tariff.error().Text();
  const auto entries = log.Entries();
  // One failure gives one entry. The size is asserted because entries[0] is read next.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Text(entries[0], "tariffID"), "t1");
  if (c.error_answer) {
    // The id is part of the error text but not of the log message, which stays the same for all
    // tariffs; the entry has the id in its tariffID field.
    EXPECT_EQ(tariff.error().Text(),
              "failed request with <t1> on <GetTariff> of <VeltrinClient>: " + c.text);
    EXPECT_EQ(Text(entries[0], "msg"), "failed request on <GetTariff> of <VeltrinClient>");
    EXPECT_EQ(Text(entries[0], "error"), c.text);
  } else {
    EXPECT_TRUE(tariff.error().Text().starts_with(
        "failed to request get tariff with <t1> on <GetTariff> of <VeltrinClient>: "))
        << tariff.error().Text();
    // The cause includes wording from the JSON parser, so only a typical part of it is looked for.
    EXPECT_NE(tariff.error().Text().find(c.text), std::string::npos) << tariff.error().Text();
    EXPECT_EQ(Text(entries[0], "msg"),
              "failed to request get tariff on <GetTariff> of <VeltrinClient>");
  }
}

// 400, 403 and 404 have kinds of their own, while 401 and 500 become ErrInternalError with the
// peer's message kept. The status alone does not decide the wording: a 502 with an HTML page and a
// 200 with a cut-off body both count as failed calls, because neither body is valid JSON.
INSTANTIATE_TEST_SUITE_P(
    Answers, VeltrinAnswerTest,
    ::testing::Values(
        TariffAnswer{"Found", Reply{200, kJSON, R"({"_id":"t1","privileges":[]})"}, nullptr, ""},
        TariffAnswer{"NotFound", PeerError(404, "tariff not found"), &core::ErrNotFound,
                     "tariff not found", true},
        TariffAnswer{"Forbidden", PeerError(403, "not yours"), &core::ErrNoAccess, "not yours",
                     true},
        TariffAnswer{"BadRequest", PeerError(400, "bad id"), &core::ErrInvalidArgs, "bad id", true},
        TariffAnswer{"Unauthorized", PeerError(401, "no token"), &core::ErrInternalError,
                     "no token", true},
        TariffAnswer{"ServerError", PeerError(500, "db down"), &core::ErrInternalError, "db down",
                     true},
        TariffAnswer{"HTMLPage", Reply{502, "text/html", "<html><body>Bad gateway</body></html>"},
                     &core::ErrInternalError, "syntax error"},
        TariffAnswer{"TruncatedBody", Reply{200, kJSON, R"({"_id":"t1","privileges":[{"amou)"},
                     &core::ErrInternalError, "incomplete JSON"},
        TariffAnswer{"EmptyBody", Reply{200, kJSON, ""}, &core::ErrInternalError, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing "privileges" key is not an error; callers get a list they can iterate without a
// further check.
TEST(VeltrinClientTest, AnswerWithoutPrivilegesGivesAnEmptyList) {
  StubHTTPServer server([](const auto&) {
    return Reply{200, kJSON, R"({"_id":"t1","name":"T"})"};
  });
  LogLines log;
  const auto tariff =
      Veltrin(log, server.BaseURL()).GetTariff(core::Context::Background(), kToken, "t1");
  ASSERT_TRUE(tariff.has_value()) << tariff.error().Text();
  EXPECT_EQ(tariff->Name, "T");
  EXPECT_TRUE(tariff->Privileges.empty());
}

// An id must not be able to change the path that is requested.
TEST(VeltrinClientTest, AnIdWithSlashesOrDotsStaysOneSegment) {
  StubHTTPServer server([](const auto&) { return Reply{200, kJSON, R"({"_id":"x"})"}; });
  LogLines log;
  const auto client = Veltrin(log, server.BaseURL());
  for (const std::string id : {"a/b", "..", "../admin"}) {
    ASSERT_TRUE(client.GetTariff(core::Context::Background(), kToken, id).has_value()) << id;
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/tariff/a%2Fb");
  // A segment that is exactly ".." means the parent directory, so its dots are escaped too. In
  // "../admin" it is enough to escape the slash, since "..%2Fadmin" is no longer a dot segment.
  EXPECT_EQ(requests[1].target, "/tariff/%2E%2E");
  EXPECT_EQ(requests[2].target, "/tariff/..%2Fadmin");
}

TEST(VeltrinClientTest, GetTariffsKeepsTheOrderOfTheIdsAndAsksRepeatedIdsTwice) {
  StubHTTPServer server([](const StubHTTPServer::Request& request) {
    // Echoes the last path segment as the record's id, so the returned ids show which request each
    // tariff came from.
    const std::string id = request.target.substr(request.target.rfind('/') + 1);
    return Reply{200, kJSON, R"({"_id":")" + id + R"("})"};
  });
  LogLines log;
  const auto tariffs = Veltrin(log, server.BaseURL())
                           .GetTariffs(core::Context::Background(), kToken, {"c", "a", "b", "a"});
  ASSERT_TRUE(tariffs.has_value()) << tariffs.error().Text();
  std::vector<std::string> ids;
  for (const auto& tariff : *tariffs) ids.push_back(tariff.ID);
  // The second "a" is asked for again: four ids give four requests, with no merging of duplicates
  // and no sorting.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "a"}));
  EXPECT_EQ(server.Requests().size(), 4u);
}

// "t1" succeeds and "t2" gets a 404, so "t3" must not be requested and the tariff already fetched
// is not returned.
TEST(VeltrinClientTest, GetTariffsStopsAtTheFirstFailure) {
  StubHTTPServer server([](const StubHTTPServer::Request& request) {
    if (request.target.ends_with("/t2")) return PeerError(404, "tariff not found");
    return Reply{200, kJSON, R"({"_id":"t"})"};
  });
  LogLines log;
  const auto tariffs = Veltrin(log, server.BaseURL())
                           .GetTariffs(core::Context::Background(), kToken, {"t1", "t2", "t3"});
  ASSERT_FALSE(tariffs.has_value());
  EXPECT_TRUE(tariffs.error().IsType(core::ErrNotFound));
  // The text names GetTariff, not GetTariffs: the list call passes the inner error on without
  // wrapping it.
  EXPECT_EQ(tariffs.error().Text(),
            "failed request with <t2> on <GetTariff> of <VeltrinClient>: tariff not found");
  // One request for "t1" and one for "t2".
  EXPECT_EQ(server.Requests().size(), 2u);
  const auto entries = log.Entries();
  // Both layers log, the inner one first: GetTariff reports the peer's answer, then GetTariffs
  // reports which id ended the list.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(Text(entries[0], "msg"), "failed request on <GetTariff> of <VeltrinClient>");
  EXPECT_EQ(Text(entries[1], "msg"), "failed to get tariff on <GetTariffs> of <VeltrinClient>");
  EXPECT_EQ(Text(entries[1], "tariffID"), "t2");
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("secret-payload"), std::string::npos);
}

// An empty id list is a success with an empty result and needs no request.
TEST(VeltrinClientTest, NoIdsMakeNoCall) {
  StubHTTPServer server([](const auto&) { return Reply{200, kJSON, "{}"}; });
  LogLines log;
  const auto tariffs =
      Veltrin(log, server.BaseURL()).GetTariffs(core::Context::Background(), kToken, {});
  ASSERT_TRUE(tariffs.has_value());
  EXPECT_TRUE(tariffs->empty());
  EXPECT_TRUE(server.Requests().empty());
}

// CR LF inside a header value would end that header and begin another one, here "X-Evil". The call
// has to fail before anything is sent, so the stub sees no request.
TEST(VeltrinClientTest, ATokenThatCouldSplitTheHeaderIsRefusedWithoutBeingLogged) {
  StubHTTPServer server([](const auto&) { return Reply{200, kJSON, R"({"_id":"t1"})"}; });
  LogLines log;
  const auto tariff =
      Veltrin(log, server.BaseURL())
          .GetTariff(core::Context::Background(), "secret-payload\r\nX-Evil: 1", "t1");
  ASSERT_FALSE(tariff.has_value());
  EXPECT_TRUE(tariff.error().IsType(core::ErrInternalError));
  EXPECT_TRUE(server.Requests().empty());
  // The refusal must not quote the rejected token, neither in the error nor in the log lines
  // checked below.
  EXPECT_EQ(tariff.error().Text().find("secret-payload"), std::string::npos);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("secret-payload"), std::string::npos);
}

// --- currency conversion --------------------------------------------------------------------

HTTPCurrencyClient Currency(LogLines& log, const std::string& url) {
  // The URL is used as configured, with no path added, unlike the base given to Veltrin().
  return HTTPCurrencyClient(log.Logger(), CurrencyClientSettings{url});
}

// A query already in the configured URL is kept in front, and the new parameters follow in name
// order: currencyFrom, currencyTo, value.
TEST(CurrencyClientTest, SendsTheQueryOrderedByNameToTheConfiguredURL) {
  StubHTTPServer server([](const auto&) {
    return Reply{200, kJSON, R"({"success":true,"message":90000})"};
  });
  LogLines log;
  const auto client = Currency(log, server.BaseURL() + "/change?key=k1");
  const auto converted = client.Translate(core::Context::Background(), {1000, "USD", "RUB"});
  ASSERT_TRUE(converted.has_value()) << converted.error().Text();
  EXPECT_EQ(*converted, 90000);
  // The same client is used a second time, with a negative amount and a currency name that needs
  // escaping.
  ASSERT_TRUE(client.Translate(core::Context::Background(), {-250, "R&B Co", "USD"}).has_value());

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/change?key=k1&currencyFrom=USD&currencyTo=RUB&value=1000");
  EXPECT_EQ(requests[0].headers.at("content-type"), kJSON);
  // "R&B Co" becomes "R%26B+Co": a bare "&" would start a new parameter, and a space is written as
  // "+" in a query.
  EXPECT_EQ(requests[1].target, "/change?key=k1&currencyFrom=R%26B+Co&currencyTo=USD&value=-250");
}

struct Conversion {
  // Serves as the test name, so it must be unique and limited to letters, digits and underscores.
  const char* name;
  Reply reply;
  const core::ErrorType* kind;  // nullptr for success
  // Compared only when kind is null; the error cases leave it at 0.
  std::int64_t amount = 0;
  std::string text;  // the whole error text of an error answer, a part of the cause otherwise
  bool error_answer = false;
};

// Test names and failure messages show the case by its name.
void PrintTo(const Conversion& c, std::ostream* os) { *os << c.name; }

class CurrencyAnswerTest : public ::testing::TestWithParam<Conversion> {};

// Each case converts 500 from USD to RUB, and these three values must come back in the log entry
// of a failure.
TEST_P(CurrencyAnswerTest, MapsTheAnswer) {
  const auto& c = GetParam();
  StubHTTPServer server([&](const auto&) { return c.reply; });
  LogLines log;
  const auto converted = Currency(log, server.BaseURL() + "/change")
                             .Translate(core::Context::Background(), {500, "USD", "RUB"});
  if (c.kind == nullptr) {
    ASSERT_TRUE(converted.has_value()) << converted.error().Text();
    EXPECT_EQ(*converted, c.amount);
    EXPECT_TRUE(log.Lines().empty());
    return;
  }
  ASSERT_FALSE(converted.has_value());
  EXPECT_TRUE(converted.error().IsType(*c.kind)) << converted.error().Text();
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Text(entries[0], "from"), "USD");
  EXPECT_EQ(Text(entries[0], "to"), "RUB");
  // The amount is logged as a JSON number, not as text; as_int64() throws if the entry holds
  // another type.
  EXPECT_EQ(entries[0].at("money").as_int64(), 500);
  if (c.error_answer) {
    // Unlike the tariff errors, this text names no argument, so the log message is the same
    // sentence without the peer's message.
    EXPECT_EQ(converted.error().Text(),
              "failed translate currency on <Translate> of <CurrencyClient>: " + c.text);
    EXPECT_EQ(Text(entries[0], "msg"),
              "failed translate currency on <Translate> of <CurrencyClient>");
    EXPECT_EQ(Text(entries[0], "error"), c.text);
  } else {
    EXPECT_TRUE(converted.error().Text().starts_with(
        "failed to request on <Translate> of <CurrencyClient>: "))
        << converted.error().Text();
    // A part is enough here: for an amount that cannot be used, the cause has to name the
    // "message" key.
    EXPECT_NE(converted.error().Text().find(c.text), std::string::npos) << converted.error().Text();
    EXPECT_EQ(Text(entries[0], "msg"), "failed to request on <Translate> of <CurrencyClient>");
  }
}

Reply Body(int status, const char* body) { return Reply{status, kJSON, body}; }

// The HTTP status decides, not the "success" flag: a 200 with "success":false still converts. On a
// 200 "message" must be an integer that fits int64, so 9223372036854775807 passes and
// 9223372036854775808, one more, fails. 450.5 is refused rather than rounded, and 4.5e2 is refused
// although it equals 450. With an error status "message" is text, and its escaped quotes arrive
// decoded.
INSTANTIATE_TEST_SUITE_P(
    Answers, CurrencyAnswerTest,
    ::testing::Values(
        Conversion{"Converted", Body(200, R"({"success":true,"message":45000})"), nullptr, 45000},
        Conversion{"SuccessFlagIgnored", Body(200, R"({"success":false,"message":0})"), nullptr, 0},
        Conversion{"Negative", Body(200, R"({"success":true,"message":-7})"), nullptr, -7},
        Conversion{"LargestAmount", Body(200, R"({"success":true,"message":9223372036854775807})"),
                   nullptr, 9223372036854775807},
        Conversion{"TextOnSuccess", Body(200, R"({"success":true,"message":"rate unknown"})"),
                   &core::ErrInternalError, 0, "\"message\""},
        Conversion{"Fraction", Body(200, R"({"success":true,"message":450.5})"),
                   &core::ErrInternalError, 0, "\"message\""},
        Conversion{"Exponent", Body(200, R"({"success":true,"message":4.5e2})"),
                   &core::ErrInternalError, 0, "\"message\""},
        Conversion{"AboveSignedRange",
                   Body(200, R"({"success":true,"message":9223372036854775808})"),
                   &core::ErrInternalError, 0, "\"message\""},
        Conversion{"FarOutOfRange", Body(200, R"({"success":true,"message":1e30})"),
                   &core::ErrInternalError, 0, "\"message\""},
        Conversion{"UnknownCode",
                   Body(400, R"({"success":false,"message":"unknown currency \"XXX\""})"),
                   &core::ErrInvalidArgs, 0, "unknown currency \"XXX\"", true},
        Conversion{"NotFound", Body(404, R"({"success":false,"message":"no such pair"})"),
                   &core::ErrNotFound, 0, "no such pair", true},
        Conversion{"Unavailable", Body(503, R"({"success":false,"message":"maintenance"})"),
                   &core::ErrInternalError, 0, "maintenance", true},
        Conversion{"HTMLPage", Reply{500, "text/html", "<html>oops</html>"},
                   &core::ErrInternalError, 0, "syntax error"},
        Conversion{"TruncatedBody", Body(200, R"({"success":true,"mess)"), &core::ErrInternalError,
                   0, "incomplete JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- faults common to both clients -----------------------------------------------------------

struct Fault {
  // Becomes the test name suffix, as in "Clients/HTTPPeerFaultTest".
  const char* name;
  // Calls one client against `base` with `ctx`; gives the error text and kind.
  std::function<core::Result<int>(LogLines&, const std::string& base, const core::Context& ctx)>
      call;
};

// Test names and failure messages show the case by its name.
void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

// Adapts both clients to one signature. The int is a constant 0 on success, as the fault tests
// look only at the error. A client added here is run through both fault tests.
const std::vector<Fault> kClients = {
    {"Veltrin",
     [](LogLines& log, const std::string& base, const core::Context& ctx) -> core::Result<int> {
       // `base` goes in without a path because Veltrin() adds one; the currency entry has to add
       // "/change" itself.
       auto tariff = Veltrin(log, base).GetTariff(ctx, kToken, "t1");
       if (!tariff) return core::Fail(tariff.error());
       return 0;
     }},
    {"Currency",
     [](LogLines& log, const std::string& base, const core::Context& ctx) -> core::Result<int> {
       auto converted = Currency(log, base + "/change").Translate(ctx, {1, "USD", "RUB"});
       if (!converted) return core::Fail(converted.error());
       return 0;
     }},
};

class HTTPPeerFaultTest : public ::testing::TestWithParam<Fault> {};

// No stub is started, so there is no answer to map and the cause must name the URL that was tried.
TEST_P(HTTPPeerFaultTest, APeerThatIsDownIsAnInternalError) {
  LogLines log;
  const std::string base = "http://127.0.0.1:" + std::to_string(customer::testing::FreePort());
  const auto result = GetParam().call(log, base, core::Context::Background());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().IsType(core::ErrInternalError));
  // Matches up to the base only, since the two clients go on with different paths and queries.
  EXPECT_NE(result.error().Text().find("Get \"" + base), std::string::npos)
      << result.error().Text();
  EXPECT_EQ(log.Lines().size(), 1u);
}

// The peer accepts the request and then stays silent, so only the deadline in the context can end
// the call.
TEST_P(HTTPPeerFaultTest, APeerThatNeverAnswersEndsAtTheRequestDeadline) {
  // Declared before the server, because the handler refers to it and must find it alive for as
  // long as the server exists.
  customer::testing::Gate answer;
  StubHTTPServer server([&answer](const auto&) {
    answer.Wait();
    return Reply{200, kJSON, "{}"};
  });
  // Declared after the server, hence destroyed before it: the gate opens and a waiting handler can
  // finish before the server is torn down. In the other order the handler would still be blocked
  // at that point, also when an ASSERT leaves the test early.
  const customer::testing::OpenAtExit release(answer);
  LogLines log;
  // A steady clock, so a change of the system time cannot distort the measured duration.
  const auto started = std::chrono::steady_clock::now();
  const auto result = GetParam().call(
      log, server.BaseURL(), core::Context::WithTimeout(core::Context::Background(), 300ms));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().IsType(core::ErrInternalError));
  EXPECT_NE(result.error().Text().find(core::kDeadlineExceeded), std::string::npos)
      << result.error().Text();
  // Leaves 1100 ms above the 300 ms deadline for a slow machine, and still fails if the call
  // ignores the deadline and waits much longer.
  EXPECT_LT(took, 1400ms);
}

// ValuesIn takes its cases from kClients, so this line needs no change when the table grows.
INSTANTIATE_TEST_SUITE_P(Clients, HTTPPeerFaultTest, ::testing::ValuesIn(kClients),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace customer::peers
