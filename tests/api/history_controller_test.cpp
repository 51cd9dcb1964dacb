// The REST and gRPC history controllers over a mocked service: who is asked for, what reaches
// the service, and how its failures are answered.
#include "api/rest/history_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/grpc/customer_controller.h"
#include "customer/service.grpc.pb.h"
#include "support/grpc_loopback.h"
#include "support/locked_log.h"
#include "support/mocks.h"

namespace customer::api {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::Return;
using ::testing::StrictMock;

using MockService = testing::MockHistoryService;

// The scopes stay empty, so only the user id and the manager flag tell one caller from another.
http::Request Caller(const std::string& user_id, bool manager = false) {
  http::Request request;
  request.SetIdentity(http::Identity{
      .user_id = user_id, .access_token = "token", .scopes = {}, .is_manager = manager});
  return request;
}

// A list request with the query values the validator would have converted.
http::Request Listing(http::Request request, boost::json::object params,
                      std::string account_id = {}) {
  // Page, limit and type go in as converted parameters, while the account id below goes in as raw
  // query text. An empty account_id adds no query value, so the request then names nobody.
  for (const auto& [name, value] : params) request.SetParam(name, value);
  if (!account_id.empty()) request.AddQuery("accountID", std::move(account_id));
  return request;
}

// A request with a JSON body as the validator leaves it: text and parsed value.
http::Request WithBody(http::Request request, const std::string& body) {
  // The text and the parsed value are both set from one string, so they cannot disagree. The
  // string must be valid JSON, since boost::json::parse throws on anything else.
  request.AddHeader("Content-Type", "application/json");
  request.SetBody(body);
  request.SetJSONBody(boost::json::parse(body));
  return request;
}

// The mock is strict, so a service call that no expectation covers fails the test; a refused
// request thus needs no explicit "not called" check. The log and the service are declared before
// the controller because members are initialised in declaration order and the controller is built
// from both.
class HistoryControllerTest : public ::testing::Test {
 protected:
  testing::LockedLog log_;
  std::shared_ptr<StrictMock<MockService>> service_ = std::make_shared<StrictMock<MockService>>();
  rest::HistoryController controller_{log_.Logger(), service_};
};

// Three requests share one expectation: a customer's own list, a manager asking for u2, and a
// customer asking for u2.
TEST_F(HistoryControllerTest, TheListIsOfTheCallerUnlessAManagerNamesSomeoneElse) {
  storage::GetHistories asked;
  // Any number of calls is accepted, and each one overwrites `asked`. The checks on `asked`
  // therefore have to stand between their own request and the next one.
  EXPECT_CALL(*service_, GetHistoryList(_, _))
      .WillRepeatedly(
          [&asked](const core::Context&, const std::optional<storage::GetHistories>& q) {
            asked = *q;
            return models::PaginationResponse<models::History>{};
          });

  EXPECT_EQ(
      controller_.GetHistoryList(Listing(Caller("u1"), {{"page", -3}, {"limit", 500}})).status,
      200);
  EXPECT_EQ(asked.UserID, "u1");
  // Values outside the range are pulled to its nearest end: page -3 becomes 1 and limit 500
  // becomes 100.
  EXPECT_EQ(asked.Pagination, (models::Pagination{1, 100}));
  EXPECT_FALSE(asked.Type.has_value());

  // Values inside the range pass unchanged, and for a manager the named account u2 takes the place
  // of the caller's own id.
  EXPECT_EQ(controller_
                .GetHistoryList(Listing(Caller("boss", true),
                                        {{"page", 2}, {"limit", 10}, {"type", "payCart"}}, "u2"))
                .status,
            200);
  EXPECT_EQ(asked.UserID, "u2");
  EXPECT_EQ(asked.Pagination, (models::Pagination{2, 10}));
  EXPECT_EQ(asked.Type, "payCart");

  // The same account id without the manager flag is answered with 403 instead of falling back to
  // the caller's own list.
  const auto refused = controller_.GetHistoryList(Listing(Caller("u1"), {}, "u2"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(boost::json::parse(refused.body).at("message"),
            "manager role required on <GetHistoryList> of <HistoryController>: no access");
}

TEST_F(HistoryControllerTest, AReportIsLimitedToTheCallersOwnRecordsUnlessAManagerAsks) {
  // The two expectations differ only in the last argument, the owner the record must have: "u1"
  // for the customer, an empty optional for the manager. Each request can match just one of them,
  // so a swapped or forgotten owner fails the test.
  EXPECT_CALL(*service_, GetHistoryByID(_, "h1", Eq(std::optional<std::string>("u1"))))
      .WillOnce(Return(core::Status{}));
  EXPECT_CALL(*service_, GetHistoryByID(_, "h1", Eq(std::optional<std::string>())))
      .WillOnce(Return(core::Status{}));

  const auto customer = WithBody(Caller("u1"), R"({"id":"h1"})");
  const auto own = controller_.SendReport(customer);
  EXPECT_EQ(own.status, 200);
  // A report that was sent is answered by its status alone, with no JSON body.
  EXPECT_TRUE(own.body.empty());

  const auto manager = WithBody(Caller("boss", true), R"({"id":"h1"})");
  EXPECT_EQ(controller_.SendReport(manager).status, 200);
}

TEST_F(HistoryControllerTest, AReportFailureIsAnsweredWithItsKindAndLogged) {
  // The kind of the error picks the HTTP status, here ErrNoAccess giving 403, and its text becomes
  // the message.
  EXPECT_CALL(*service_, GetHistoryByID(_, _, _))
      .WillOnce(Return(core::Fail("verification not accepted", core::ErrNoAccess)));
  const auto request = WithBody(Caller("u1"), R"({"id":"h1"})");
  const auto answer = controller_.SendReport(request);
  EXPECT_EQ(answer.status, 403);
  // Both sides are parsed before they are compared, so the order of the fields does not matter.
  EXPECT_EQ(boost::json::parse(answer.body),
            boost::json::parse(R"({"statusCode":403,"message":"verification not accepted"})"));
  // The log entry has a text of its own, naming method and controller, while the client sees only
  // the service's message.
  EXPECT_EQ(log_.LevelOf("failed to send report on <SendReport> of <HistoryController>"), "error");
}

TEST_F(HistoryControllerTest, LTVChecksItsWindowBeforeAskingTheService) {
  // To is 0, which means an open end, so a window from 100 to 0 is passed on although 100 is
  // greater than 0.
  EXPECT_CALL(*service_, CalculateCustomerLTV(_, 100, 0)).WillOnce(Return(std::int64_t{7}));
  const auto open = WithBody(Caller("u1"), R"({"from":100,"to":0})");
  const auto answer = controller_.CalculateLTV(open);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"LTV":7})");

  // With a To that is not 0 the order counts: 100 to 99 is refused. The expectation above was used
  // up by the first request, so a second call to the service would fail the test.
  const auto reversed = WithBody(Caller("u1"), R"({"from":100,"to":99})");
  const auto refused = controller_.CalculateLTV(reversed);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(boost::json::parse(refused.body).at("message"),
            "From timestamp must be less than To timestamp unless To is 0");
}

TEST_F(HistoryControllerTest, RecentTariffsAreAnEmptyListWhenThereAreNone) {
  // The actions are used in order: the first request gets an empty optional, the second a list
  // with one tariff. The empty optional has to come out as the JSON list [], not as null or an
  // empty body.
  EXPECT_CALL(*service_, GetRecentTariffs(_, "u1"))
      .WillOnce(Return(std::optional<std::vector<models::TariffID>>{}))
      .WillOnce(Return(std::optional<std::vector<models::TariffID>>({{"t1"}})));
  EXPECT_EQ(controller_.GetRecentTariffs(Caller("u1")).body, "[]");
  EXPECT_EQ(controller_.GetRecentTariffs(Caller("u1")).body, R"([{"id":"t1"}])");

  // A request without an identity gives no user to look up and is answered with 400. Both actions
  // are spent by now, so asking the service here would be a failure.
  const auto anonymous = controller_.GetRecentTariffs(http::Request());
  EXPECT_EQ(anonymous.status, 400);
}

// Calls InsertHistory over loopback gRPC, as other services of the platform do.
::grpc::Status InsertHistory(const testing::LockedLog& log,
                             const std::shared_ptr<grpc::CustomerController>& controller,
                             const ::customer::History& message) {
  // Each call starts a server of its own, which lives until this function returns, so it outlasts
  // the stub and the call made through it.
  testing::LoopbackGRPC server(log.Logger(), {controller});
  auto stub = ::customer::CustomerService::NewStub(server.Channel());
  ::grpc::ClientContext context;
  // The deadline turns a call that never gets an answer into a failed status after ten seconds
  // instead of a hanging test.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ::google::protobuf::Empty response;
  return stub->InsertHistory(&context, message, &response);
}

TEST(CustomerControllerTest, InsertHistoryStoresTheMessageAsItComes) {
  testing::LockedLog log;
  auto service = std::make_shared<StrictMock<MockService>>();
  auto controller = std::make_shared<grpc::CustomerController>(log.Logger(), service);
  models::History stored;
  EXPECT_CALL(*service, CreateHistory(_, _))
      .WillOnce([&stored](const core::Context&, models::History history) {
        // The message is copied out because the parameter ends with the handler. The test reads
        // the copy only after the call has returned.
        stored = history;
        return history;
      });
  ::customer::History message;
  message.set_userid("u1");
  message.set_comment("c");
  message.set_key("k");
  message.set_rawdetails(R"({"a":1})");
  EXPECT_TRUE(InsertHistory(log, controller, message).ok());
  EXPECT_EQ(stored.UserID, "u1");
  EXPECT_EQ(stored.Comment, "c");
  EXPECT_EQ(stored.Key, "k");
  // Get returns a pointer, so ASSERT ends the test on null before the next check dereferences it.
  ASSERT_NE(stored.RawDetails.Get<std::string>(), nullptr);
  // The details stay the text that was sent; they are not turned into a parsed document on the
  // way.
  EXPECT_EQ(*stored.RawDetails.Get<std::string>(), R"({"a":1})");
}

TEST(CustomerControllerTest, AStoreFailureBecomesTheStatusOfItsKind) {
  testing::LockedLog log;
  auto service = std::make_shared<StrictMock<MockService>>();
  auto controller = std::make_shared<grpc::CustomerController>(log.Logger(), service);
  EXPECT_CALL(*service, CreateHistory(_, _))
      .WillOnce(Return(core::Fail("failed to insert history on <Insert> of <HistoryRepository>",
                                  core::ErrInternalError)));
  // An empty message is enough here, since the controller hands it to the service without
  // requiring any field.
  const auto status = InsertHistory(log, controller, ::customer::History());
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INTERNAL);
  // The status message is the controller's own prefix, "failed to insert history: ", followed by
  // the service's text unchanged. The log entry checked below uses a different wording, so the two
  // have to be kept apart when either is edited.
  EXPECT_EQ(status.error_message(),
            "failed to insert history: failed to insert history on <Insert> of "
            "<HistoryRepository>");
  EXPECT_EQ(log.LevelOf("failed to insert history on <InsertHistory> of <HistoryController>"),
            "error");
}

}  // namespace
}  // namespace customer::api
