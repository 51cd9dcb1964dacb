/*
 * Checks how CurrencyController reads and replaces the list of currency codes, calling its two
 * handlers directly. Put builds the request for the replacing side, by default from a manager,
 * while the reading side gets a bare request with no identity. The service is a strict mock, so
 * the tests for bad bodies and for a missing role prove that it was not reached simply by
 * announcing no call. Failures are checked twice, in the JSON answer and in the fields of the
 * captured log line.
 */
#include "api/rest/currency_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <ostream>
#include <stdexcept>

#include "domain/currency/currency_service.h"
#include "support/locked_log.h"
#include "support/mocks.h"

namespace customer::api::rest {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Return;
using ::testing::StartsWith;
using ::testing::StrictMock;

using Codes = std::vector<std::string>;

using MockService = testing::MockCurrencyService;

// An empty body leaves the request without a Content-Type header, parsed JSON or raw body, which
// is how the "no_body" case is made.
http::Request Put(std::string body, std::string content_type = "application/json",
                  bool manager = true) {
  http::Request request("PUT", "/currencies");
  request.SetIdentity(http::Identity{"u1", "token", {}, manager});
  if (!body.empty()) {
    request.AddHeader("Content-Type", std::move(content_type));
    // As the validator leaves it: a JSON body parsed once.
    boost::system::error_code ec;
    auto parsed = boost::json::parse(body, ec);
    // The parsed value is attached for the JSON media type alone, so the header has to be added
    // before this line. "USD,EUR" sent as text/plain fails both conditions and reaches the
    // controller as raw text.
    if (!ec && request.MediaType() == "application/json") request.SetJSONBody(std::move(parsed));
    request.SetBody(std::move(body));
  }
  return request;
}

// Meant for answers that are JSON: other text makes the parser throw, and the running test fails.
boost::json::value BodyOf(const http::Response& response) {
  EXPECT_EQ(response.content_type, "application/json");
  return boost::json::parse(response.body);
}

// Serves both as the error that the mock returns and as the text expected in the answer and the
// log, so the tests show that it passes through unchanged.
const char* kDown =
    "failed to find list with <currency_list> on <FindCurrenciesList> of "
    "<CurrencyRepository>: connection refused";

class CurrencyControllerTest : public ::testing::Test {
 protected:
  testing::LockedLog log_;
  std::shared_ptr<StrictMock<MockService>> service_ = std::make_shared<StrictMock<MockService>>();
  // Has to stay below the log and the service, which must be built before they are handed over.
  CurrencyController controller_{log_.Logger(), service_};
};

TEST(CurrencyControllerConstruction, RefusesMissingDependenciesInOrder) {
  testing::LockedLog log;
  testing::CapturedPlainLog plain;
  // Both cases pass a null service, so the first one lacks the logger too and shows that the
  // logger is the dependency reported first.
  const std::pair<core::LoggerPtr, const char*> cases[] = {
      {nullptr, "logger is nil on <New (currency controller)>"},
      {log.Logger(), "currency service is nil on <New (currency controller)>"},
  };
  for (const auto& [logger, message] : cases) {
    try {
      CurrencyController controller(logger, nullptr);
      ADD_FAILURE() << "built without a dependency, expected: " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
      EXPECT_TRUE(plain.HasLineEndingWith(message));
    }
  }
}

TEST_F(CurrencyControllerTest, GetCurrenciesAnswersTheCodesWithoutAToken) {
  // The two actions are used up in order: the first request gets two codes, the second an empty
  // list, and a third call would fail the test.
  EXPECT_CALL(*service_, GetCurrencies(_))
      .WillOnce(Return(Codes{"RUB", "USD"}))
      .WillOnce(Return(Codes{}));
  // Has no identity, so a 200 shows that reading the list needs neither a token nor the manager
  // role.
  const http::Request anonymous("GET", "/currencies");
  auto listed = controller_.GetCurrencies(anonymous);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(BodyOf(listed), boost::json::parse(R"(["RUB","USD"])"));
  auto empty = controller_.GetCurrencies(anonymous);
  EXPECT_EQ(empty.status, 200);
  // Compared as raw text, which pins an empty list to "[]" and not "null".
  EXPECT_EQ(empty.body, "[]");
}

TEST_F(CurrencyControllerTest, GetCurrenciesFailureIsLoggedAndAnswered) {
  EXPECT_CALL(*service_, GetCurrencies(_))
      .WillOnce(Return(core::Fail(kDown, core::ErrInternalError)));
  auto response = controller_.GetCurrencies(http::Request("GET", "/currencies"));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(BodyOf(response), boost::json::value({{"statusCode", 500}, {"message", kDown}}));
  EXPECT_EQ(log_.FieldsOf("failed to get currencies on <GetCurrencies> of <CurrencyController>"),
            boost::json::value({{"error", kDown}}));
}

struct PutCase {
  const char* name;
  std::string body;
  // Used in both directions: as the argument that the service must receive and as the list that it
  // gives back.
  Codes codes;
  friend void PrintTo(const PutCase& c, std::ostream* os) { *os << c.name; }
};

class PutCurrenciesTest : public CurrencyControllerTest,
                          public ::testing::WithParamInterface<PutCase> {};

TEST_P(PutCurrenciesTest, StoresTheCodesAsGivenAndAnswersThem) {
  const auto& c = GetParam();
  // Vectors are equal only with the same elements in the same order, so sorting the codes or
  // dropping the second "USD" in the controller would fail here.
  EXPECT_CALL(*service_, PutCurrencies(_, c.codes)).WillOnce(Return(c.codes));
  auto response = controller_.PutCurrencies(Put(c.body));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(BodyOf(response), boost::json::value_from(c.codes));
}

// No body and a JSON null bind to an empty list just as "[]" does, and the empty list is passed on
// to the service and not refused.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PutCurrenciesTest,
    ::testing::Values(PutCase{"codes", R"(["RUB","USD","EUR"])", {"RUB", "USD", "EUR"}},
                      PutCase{"duplicates_kept", R"(["USD","USD"])", {"USD", "USD"}},
                      PutCase{"empty_array", "[]", {}}, PutCase{"no_body", "", {}},
                      PutCase{"json_null", "null", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadPutCase {
  const char* name;
  std::string body;
  std::string content_type;
  // Leaves out "failed to parse body: ", because the answer has that prefix before the binder's
  // error and the log field does not.
  std::string binder_error_start;
  friend void PrintTo(const BadPutCase& c, std::ostream* os) { *os << c.name; }
};

class PutCurrenciesBadBodyTest : public CurrencyControllerTest,
                                 public ::testing::WithParamInterface<BadPutCase> {};

TEST_P(PutCurrenciesBadBodyTest, AnswersInvalidArgumentsWithoutCallingTheService) {
  const auto& c = GetParam();
  auto response = controller_.PutCurrencies(Put(c.body, c.content_type));
  // The status is 400 in each case, also when the binder's own code in the message is 415.
  EXPECT_EQ(response.status, 400);
  auto body = BodyOf(response);
  EXPECT_EQ(body.at("statusCode"), 400);
  EXPECT_THAT(std::string(body.at("message").as_string()),
              StartsWith("failed to parse body: " + c.binder_error_start));
  auto fields = log_.FieldsOf("failed to parse body on <PutCurrencies> of <CurrencyController>");
  // Stops the test here if the log line was not found as an object, since the next line looks up a
  // key in it.
  ASSERT_TRUE(fields.is_object());
  EXPECT_THAT(std::string(fields.at("error").as_string()), StartsWith(c.binder_error_start));
}

// An object and an array of numbers are valid JSON of the wrong shape and fail on type; the plain
// text fails on its media type.
INSTANTIATE_TEST_SUITE_P(Bodies, PutCurrenciesBadBodyTest,
                         ::testing::Values(BadPutCase{"object", R"({"codes":["USD"]})",
                                                      "application/json",
                                                      "code=400, message=Unmarshal type error: "},
                                           BadPutCase{"numbers", "[1,2]", "application/json",
                                                      "code=400, message=Unmarshal type error: "},
                                           BadPutCase{"not_json", "USD,EUR", "text/plain",
                                                      "code=415, message=Unsupported Media Type"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CurrencyControllerTest, PutCurrenciesByACustomerIsRefusedBeforeTheService) {
  // The body "[]" would be accepted from a manager, so the missing role is the one reason left for
  // the refusal.
  auto response = controller_.PutCurrencies(Put("[]", "application/json", /*manager=*/false));
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(BodyOf(response),
            boost::json::value(
                {{"statusCode", 403},
                 {"message", "manager role required on <PutCurrencies> of <CurrencyController>: " +
                                 std::string(core::ErrNoAccess.Text())}}));
  EXPECT_EQ(log_.FieldsOf("caller is not a manager on <PutCurrencies> of <CurrencyController>"),
            boost::json::value({{"userID", "u1"}}));
}

TEST_F(CurrencyControllerTest, PutCurrenciesFailureIsLoggedAndAnswered) {
  // The codes are matched exactly, so the failure is returned only if "USD" was bound and passed
  // on first.
  EXPECT_CALL(*service_, PutCurrencies(_, Codes{"USD"}))
      .WillOnce(Return(core::Fail(kDown, core::ErrInternalError)));
  auto response = controller_.PutCurrencies(Put(R"(["USD"])"));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(BodyOf(response), boost::json::value({{"statusCode", 500}, {"message", kDown}}));
  EXPECT_EQ(log_.FieldsOf("failed to put currencies on <PutCurrencies> of <CurrencyController>"),
            boost::json::value({{"error", kDown}}));
}

}  // namespace
}  // namespace customer::api::rest
