// POST /wallet in front of the payment service: what reaches the service, and what is refused
// before it is asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <optional>

#include "api/rest/wallet_controller.h"
#include "support/locked_log.h"
#include "support/mocks.h"

namespace customer::api::rest {
namespace {

using ::testing::_;
using ::testing::Field;
using ::testing::Return;
using ::testing::StrictMock;

// An empty optional leaves out the header, the text and the parsed value together. With signed_in
// false the request has no identity at all, rather than an empty one.
http::Request Post(std::optional<std::string> body, bool signed_in = true) {
  http::Request request("POST", "/wallet");
  if (signed_in) request.SetIdentity(http::Identity{"u1", "token-1", {}, false});
  if (body) {
    request.AddHeader("Content-Type", "application/json");
    request.SetJSONBody(boost::json::parse(*body));
    request.SetBody(*body);
  }
  request.SetRemoteAddress("192.0.2.9:5555");
  return request;
}

// Both services are strict mocks, so any call a test does not expect fails it. They are declared
// before the controller because it is built from them.
class RequestMoneyTest : public ::testing::Test {
 protected:
  testing::LockedLog log_;
  std::shared_ptr<StrictMock<testing::MockWalletService>> wallet_ =
      std::make_shared<StrictMock<testing::MockWalletService>>();
  std::shared_ptr<StrictMock<testing::MockPaymentService>> payments_ =
      std::make_shared<StrictMock<testing::MockPaymentService>>();
  WalletController controller_{log_.Logger(), wallet_, payments_};
};

TEST_F(RequestMoneyTest, RefusalsCallNoCollaborator) {
  struct Case {
    std::optional<std::string> body;
    bool signed_in;
    std::string message;
  };
  // Each case stops at a different check: no identity, no body, a bankCard request without its
  // card, and a type this endpoint does not know. The last two bodies are otherwise complete, so
  // the message can come only from the check in question.
  const Case cases[] = {
      {R"({"type":"qiwi","phoneNumber":"+7"})", false, "failed to convert jwt payload to string: "},
      {std::nullopt, true, "request body is empty"},
      {R"({"type":"bankCard","currency":"RUB","amount":1})", true, "bank card is empty"},
      {R"({"type":"b2bSberbank","currency":"RUB","amount":1})", true, "unknown payment type"},
  };
  for (const auto& c : cases) {
    const auto response = controller_.RequestMoney(Post(c.body, c.signed_in));
    EXPECT_EQ(response.status, 400) << c.message;
    // The whole message is compared, including the colon and space that end the first one.
    EXPECT_EQ(boost::json::parse(response.body).at("message").as_string(), c.message);
  }
  // An amount given as text fails while the body is being read. Only the start of the message is
  // compared, as what follows is the detail of the parse error. The method it names is
  // <GetPaymentLink>, although the call is RequestMoney.
  const auto mistyped = controller_.RequestMoney(Post(R"({"type":"qiwi","amount":"ten"})"));
  EXPECT_EQ(mistyped.status, 400);
  EXPECT_THAT(
      std::string(boost::json::parse(mistyped.body).at("message").as_string()),
      ::testing::StartsWith("failed to parse body on <GetPaymentLink> of <WalletController>: "));
}

TEST_F(RequestMoneyTest, HandsTheBodyUserAndClientAddressToTheService) {
  // The user and the client address are part of the match, so a wrong value there means an
  // unexpected call. The body is checked inside the action, which reports each wrong field by
  // itself.
  EXPECT_CALL(*payments_,
              GetPaymentLink(
                  _, AllOf(Field(&domain::payment::GetPaymentLinkRequest::UserID, "u1"),
                           Field(&domain::payment::GetPaymentLinkRequest::ClientIP, "192.0.2.9"))))
      .WillOnce([](const core::Context&, const domain::payment::GetPaymentLinkRequest& request) {
        EXPECT_EQ(request.Body.Type, "sberbank");
        EXPECT_EQ(request.Body.PhoneNumber, "+79001234567");
        EXPECT_EQ(request.Body.Amount, 50000);
        return core::Result<std::string>("https://pay/1");
      });
  const auto response = controller_.RequestMoney(
      Post(R"({"type":"sberbank","currency":"RUB","amount":50000,"phoneNumber":"+79001234567"})"));
  EXPECT_EQ(response.status, 200);
  // The link returned by the service becomes the single field of the answer.
  EXPECT_EQ(boost::json::parse(response.body), boost::json::parse(R"({"link":"https://pay/1"})"));
}

// The address comes from the first entry of X-Forwarded-For, then from X-Real-Ip, then from the
// connection.
TEST_F(RequestMoneyTest, ClientAddressRule) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::string remote;
    std::string client_ip;
  };
  const Case cases[] = {
      {{{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "192.0.2.9:5555", "203.0.113.7"},
      {{{"X-Forwarded-For", " [2001:db8::1] ,10.0.0.1"}}, "192.0.2.9:5555", "2001:db8::1"},
      {{{"X-Forwarded-For", "198.51.100.2"}}, "192.0.2.9:5555", "198.51.100.2"},
      {{{"X-Real-Ip", "[2001:db8::2]"}}, "192.0.2.9:5555", "2001:db8::2"},
      {{{"X-Forwarded-For", "203.0.113.7"}, {"X-Real-Ip", "198.51.100.3"}}, "", "203.0.113.7"},
      {{}, "[::1]:5555", "::1"},
      {{}, "192.0.2.9:5555", "192.0.2.9"},
      {{}, "not-an-address", ""},
  };
  for (const auto& c : cases) {
    auto request = Post(R"({"type":"tinkoffBank","currency":"RUB","amount":1})");
    for (const auto& [name, value] : c.headers) request.AddHeader(name, value);
    // This replaces the address set by Post, so each case decides what the connection looks like.
    request.SetRemoteAddress(c.remote);
    // The expectation is set for one case and verified and cleared at the end of the turn, so a
    // call with a wrong address is reported for its own case and cannot be matched by a later one.
    EXPECT_CALL(
        *payments_,
        GetPaymentLink(_, Field(&domain::payment::GetPaymentLinkRequest::ClientIP, c.client_ip)))
        .WillOnce(Return(core::Result<std::string>("link")));
    EXPECT_EQ(controller_.RequestMoney(request).status, 200) << c.client_ip;
    ::testing::Mock::VerifyAndClearExpectations(payments_.get());
  }
}

TEST_F(RequestMoneyTest, ServiceFailuresAnswerByKind) {
  // The two failures are handed out in order, one to each request: ErrInvalidArgs becomes 400 with
  // the service's text as its message, ErrInternalError becomes 500.
  EXPECT_CALL(*payments_, GetPaymentLink(_, _))
      .WillOnce(Return(core::Fail("invalid payment method type", core::ErrInvalidArgs)))
      .WillOnce(Return(core::Fail("failed to get payment link: down", core::ErrInternalError)));
  const auto refused = controller_.RequestMoney(Post(R"({"type":"tinkoffBank","currency":"RUB",
                                                         "amount":1})"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(boost::json::parse(refused.body).at("message").as_string(),
            "invalid payment method type");
  const auto failed = controller_.RequestMoney(Post(R"({"type":"tinkoffBank","currency":"RUB",
                                                        "amount":1})"));
  EXPECT_EQ(failed.status, 500);
}

}  // namespace
}  // namespace customer::api::rest
