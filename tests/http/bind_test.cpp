/*
 * Checks how request data becomes typed values: page and limit through DeterminePagination, JSON
 * bodies through Bind, and the query, headers and peer address through Request. The binding tests
 * build their input with JSONRequest, which stores both the parsed JSON and the raw body, since
 * Bind works on a body parsed beforehand. Failures are compared as HTTPError values by status and
 * start of message.
 */
#include "http/bind.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/request.h"

namespace customer::http {
namespace {

// A record with 64-bit integers, as the lifetime-value body carries them.
struct Range {
  std::int64_t from = 0;
  std::int64_t to = 0;
};
// Boost.JSON finds this conversion by argument-dependent lookup, so it has to stay in the
// namespace of Range. as_object throws when the value is not an object; a missing key leaves its
// field at 0, and other keys are ignored.
Range tag_invoke(boost::json::value_to_tag<Range>, const boost::json::value& value) {
  const auto& object = value.as_object();
  Range range;
  // to_number accepts a number that fits the target exactly and throws otherwise, so 1.5 is an
  // error and is not cut to 1. The FractionForInteger case relies on this.
  if (const auto* from = object.if_contains("from")) range.from = from->to_number<std::int64_t>();
  if (const auto* to = object.if_contains("to")) range.to = to->to_number<std::int64_t>();
  return range;
}

struct PaginationCase {
  const char* name;
  // An empty optional means that the parameter was not sent, which is distinct from a sent 0,
  // though both end in the default.
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::int64_t want_page;
  std::int64_t want_limit;
};

class DeterminePaginationTest : public ::testing::TestWithParam<PaginationCase> {};

TEST_P(DeterminePaginationTest, NormalisesPageAndLimit) {
  const auto& c = GetParam();
  const models::Pagination pagination = DeterminePagination(c.page, c.limit);
  EXPECT_EQ(pagination.Page, c.want_page);
  EXPECT_EQ(pagination.Limit, c.want_limit);
}

// A page below 1 becomes 1 and has no upper bound, as INT64_MAX shows. A limit outside 1 to 100
// becomes 100, so both 0 and 101 give 100, while the bounds 1 and 100 are kept.
INSTANTIATE_TEST_SUITE_P(
    Rules, DeterminePaginationTest,
    ::testing::Values(
        PaginationCase{"BothAbsent", std::nullopt, std::nullopt, 1, 100},
        PaginationCase{"Given", 3, 20, 3, 20}, PaginationCase{"PageZero", 0, 20, 1, 20},
        PaginationCase{"PageNegative", -3, 20, 1, 20}, PaginationCase{"LimitZero", 2, 0, 2, 100},
        PaginationCase{"LimitAboveMax", 2, 101, 2, 100},
        PaginationCase{"LimitFarAbove", 2, 500, 2, 100}, PaginationCase{"LimitBounds", 1, 1, 1, 1},
        PaginationCase{"LimitMax", 1, 100, 1, 100},
        PaginationCase{"LargestPage", INT64_MAX, 100, INT64_MAX, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// A request as the validator leaves it: a JSON body is parsed once, before any binding.
Request JSONRequest(std::string body, std::string content_type = "application/json") {
  Request request("PUT", "/currencies");
  // An empty content type leaves the header out altogether, instead of adding one with an empty
  // value.
  if (!content_type.empty()) request.AddHeader("Content-Type", std::move(content_type));
  boost::system::error_code ec;
  auto parsed = boost::json::parse(body, ec);
  // The JSON is stored when the text parses and the media type is JSON. Text such as ["RUB",
  // therefore leaves a body without parsed JSON, which is the state behind the 500 case below.
  if (!ec && request.MediaType() == "application/json") request.SetJSONBody(std::move(parsed));
  // Must come last, because the parse above reads body and this line moves it away.
  request.SetBody(std::move(body));
  return request;
}

TEST(BindTest, EmptyBodyOrNullGivesAnEmptyRecord) {
  // The two inputs differ inside JSONRequest: the empty text fails to parse and leaves no JSON,
  // while "null" is stored as a JSON null. Both must bind to an empty list.
  for (const char* body : {"", "null"}) {
    SCOPED_TRACE(body);
    auto codes = Bind<std::vector<std::string>>(JSONRequest(body));
    ASSERT_TRUE(codes.has_value()) << codes.error().Text();
    EXPECT_TRUE(codes->empty());
  }
  // Without a body the content type does not matter.
  EXPECT_TRUE(Bind<std::vector<std::string>>(JSONRequest("", "text/plain")).has_value());
}

TEST(BindTest, FillsTheRecordFromJSON) {
  // The charset parameter must not stop the body from being taken as JSON, and the repeated "RUB"
  // must stay, in its place.
  auto codes = Bind<std::vector<std::string>>(
      JSONRequest(R"(["RUB","USD","RUB"])", "application/json; charset=utf-8"));
  ASSERT_TRUE(codes.has_value());
  EXPECT_EQ(*codes, (std::vector<std::string>{"RUB", "USD", "RUB"}));

  // 1700000000000 does not fit in 32 bits, so a narrower step on the way would show. The key "x"
  // has no field and must not cause an error.
  auto ltv = Bind<Range>(JSONRequest(R"({"from":-5,"to":1700000000000,"x":1})"));
  ASSERT_TRUE(ltv.has_value()) << ltv.error().Text();
  EXPECT_EQ(ltv->from, -5);
  EXPECT_EQ(ltv->to, 1700000000000);
}

// Drops the bound value and keeps the error, so that instances for different record types share
// one signature and fit the same function pointer in Case.
template <typename T>
std::optional<HTTPError> BindError(const Request& request) {
  auto bound = Bind<T>(request);
  if (bound) return std::nullopt;
  return bound.error();
}

TEST(BindTest, FailuresAreFrameworkErrors) {
  struct Case {
    const char* name;
    std::optional<HTTPError> (*bind)(const Request&);
    Request request;
    int status;
    // Only the start is compared, because the text after "Unmarshal type error: " is left open by
    // these cases.
    const char* message_prefix;
  };
  using Codes = std::vector<std::string>;
  const Case cases[] = {
      // Malformed JSON never reaches a binder: the validator refuses it (see the server tests).
      {"NotParsedByTheValidator", BindError<Codes>, JSONRequest(R"(["RUB",)"), 500,
       "Internal Server Error"},
      {"WrongItemType", BindError<Codes>, JSONRequest(R"(["RUB",1])"), 400,
       "Unmarshal type error: "},
      {"ObjectForList", BindError<Codes>, JSONRequest(R"({"a":"b"})"), 400,
       "Unmarshal type error: "},
      {"FractionForInteger", BindError<Range>, JSONRequest(R"({"from":1.5,"to":2})"), 400,
       "Unmarshal type error: "},
      {"NotJSON", BindError<Codes>, JSONRequest("RUB", "text/plain"), 415,
       "Unsupported Media Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.bind(c.request);
    // Stops the test here on an unexpected success; the checks below dereference the optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->status, c.status);
    EXPECT_TRUE(error->message.starts_with(c.message_prefix)) << error->message;
    EXPECT_TRUE(error->Text().starts_with("code=" + std::to_string(c.status) + ", message="));
  }
}

TEST(RequestTest, QueryIsSplitAndDecodedInOrder) {
  // One query covers a percent escape, a repeated key, a plus sign read as a space, an empty value
  // and a key without an equals sign. Repeated values keep their order.
  Request request("GET", "/history?type=pay%20Cart&id=1&id=2&plus=a+b&empty=&bare");
  EXPECT_EQ(request.Path(), "/history");
  EXPECT_EQ(request.QueryValues("type"), (std::vector<std::string_view>{"pay Cart"}));
  EXPECT_EQ(request.QueryValues("id"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(request.QueryValues("plus"), (std::vector<std::string_view>{"a b"}));
  EXPECT_EQ(request.QueryValues("empty"), (std::vector<std::string_view>{""}));
  EXPECT_TRUE(request.HasQuery("bare"));
  EXPECT_FALSE(request.HasQuery("missing"));
}

TEST(RequestTest, ACharacterOutsideTheURLGrammarLeavesTheOtherParametersDecoded) {
  // The bar is not allowed bare in a URL, yet it must not cost the other parameters their
  // decoding. Names are decoded as well as values: %67 is the letter g, so pa%67e is found as
  // "page".
  Request request("GET", "/cart?id=tariff%201&x=a|b&pa%67e=2&plus=a+b&bad=%zz");
  EXPECT_EQ(request.QueryValues("id"), (std::vector<std::string_view>{"tariff 1"}));
  EXPECT_EQ(request.QueryValues("x"), (std::vector<std::string_view>{"a|b"}));
  EXPECT_EQ(request.QueryValues("page"), (std::vector<std::string_view>{"2"}));
  EXPECT_EQ(request.QueryValues("plus"), (std::vector<std::string_view>{"a b"}));
  // A malformed escape is kept as sent rather than dropped.
  EXPECT_EQ(request.QueryValues("bad"), (std::vector<std::string_view>{"%zz"}));
}

TEST(RequestTest, PathStaysRawAndHeadersIgnoreCase) {
  // The path keeps %20 as sent, unlike query values, which are decoded; code that uses a path
  // segment has to decode it itself.
  Request request("GET", "/account/a%20b?x=1");
  EXPECT_EQ(request.Path(), "/account/a%20b");
  request.AddHeader("content-TYPE", "Application/JSON ; charset=utf-8");
  // Header returns the value as it was added, while MediaType lowers the case and drops the
  // parameters along with the space before the semicolon.
  EXPECT_EQ(request.Header("Content-Type"), "Application/JSON ; charset=utf-8");
  EXPECT_EQ(request.MediaType(), "application/json");
  EXPECT_EQ(request.Header("Missing"), "");
}

TEST(RequestTest, RealIPFollowsProxyHeadersThenThePeer) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    std::string want;
  };
  // The first entry of X-Forwarded-For wins, without surrounding spaces or brackets. A value that
  // begins with a comma comes back whole. The peer address is used when neither header is there,
  // and it must split into host and port, or the result is empty.
  const Case cases[] = {
      {"ForwardedList", {{"X-Forwarded-For", " 10.0.0.1 , 10.0.0.2"}}, "1.1.1.1:1", "10.0.0.1"},
      {"ForwardedBracketedV6", {{"X-Forwarded-For", "[::1],10.0.0.2"}}, "1.1.1.1:1", "::1"},
      {"ForwardedSingle", {{"X-Forwarded-For", "10.0.0.3"}}, "1.1.1.1:1", "10.0.0.3"},
      {"ForwardedLeadingComma", {{"X-Forwarded-For", ",10.0.0.4"}}, "1.1.1.1:1", ",10.0.0.4"},
      {"ForwardedBeatsRealIp",
       {{"X-Real-Ip", "10.0.0.5"}, {"X-Forwarded-For", "10.0.0.6"}},
       "",
       "10.0.0.6"},
      {"RealIp", {{"X-Real-Ip", "[2001:db8::1]"}}, "1.1.1.1:1", "2001:db8::1"},
      {"PeerV4", {}, "192.0.2.7:5050", "192.0.2.7"},
      {"PeerV6", {}, "[2001:db8::2]:80", "2001:db8::2"},
      {"PeerUnsplittable", {}, "garbage", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request("POST", "/wallet");
    // Headers are added in the listed order. ForwardedBeatsRealIp lists X-Real-Ip first, so its
    // result shows precedence by name and not by position.
    for (const auto& [name, value] : c.headers) request.AddHeader(name, value);
    request.SetRemoteAddress(c.remote);
    EXPECT_EQ(request.RealIP(), c.want);
  }
}

}  // namespace
}  // namespace customer::http
