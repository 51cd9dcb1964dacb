/*
 * Drives the wallet and cart REST controllers by direct method calls and checks the status and
 * JSON body they return. Signed builds a request, WithJSON or WithID adds the input, the
 * controller calls a mock service, and the mock's result decides the answer. The mocks are strict,
 * so a call without a matching expectation fails the test; the refusal tables rely on this and set
 * no expectations.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/rest/cart_controller.h"
#include "api/rest/wallet_controller.h"
#include "support/locked_log.h"
#include "support/mocks.h"

namespace customer::api::rest {
namespace {

using ::testing::_;
using ::testing::Field;
using ::testing::Return;
using ::testing::StrictMock;

// With signed_in false the request gets no identity at all, which the token refusals below depend
// on. Otherwise the caller is u1 with token-1, the values the mock expectations match.
http::Request Signed(std::string method, std::string target, bool signed_in = true) {
  http::Request request(std::move(method), target);
  if (signed_in) request.SetIdentity(http::Identity{"u1", "token-1", {}, false});
  return request;
}

// Stores the body both parsed and as raw text, so the two forms agree. The parse throws on
// malformed text, so a wrongly typed body can be sent this way but not broken JSON.
http::Request WithJSON(http::Request request, const std::string& body) {
  request.AddHeader("Content-Type", "application/json");
  request.SetJSONBody(boost::json::parse(body));
  request.SetBody(body);
  return request;
}

boost::json::value BodyOf(const http::Response& response) {
  return boost::json::parse(response.body);
}

models::Account AccountOf(std::string user) {
  models::Account account;
  account.UserID = std::move(user);
  return account;
}

class WalletControllerTest : public ::testing::Test {
 protected:
  testing::LockedLog log_;
  std::shared_ptr<StrictMock<testing::MockWalletService>> service_ =
      std::make_shared<StrictMock<testing::MockWalletService>>();
  std::shared_ptr<StrictMock<testing::MockPaymentService>> payment_service_ =
      std::make_shared<StrictMock<testing::MockPaymentService>>();
  // Declared last because members are initialized in declaration order: the logger and services
  // must exist before the controller receives them.
  WalletController controller_{log_.Logger(), service_, payment_service_};
};

TEST_F(WalletControllerTest, RefusalsCallNoCollaborator) {
  struct Case {
    std::string name;
    http::Request request;
    std::string message;
  };
  // The raw string keeps \t as two characters and the JSON parser turns them into a tab, so the
  // first currency is space, tab, space. The last row has a usable currency, which leaves the
  // missing identity as the reason for refusal.
  const std::vector<Case> cases = {
      {"blank currency", WithJSON(Signed("PATCH", "/wallet"), R"({"currency":" \t "})"),
       "empty currency key on <ChangeCurrency> of <WalletController>: invalid arguments"},
      {"no currency", WithJSON(Signed("PATCH", "/wallet"), R"({})"),
       "empty currency key on <ChangeCurrency> of <WalletController>: invalid arguments"},
      {"no token", WithJSON(Signed("PATCH", "/wallet", false), R"({"currency":"USD"})"),
       "failed to convert jwt payload to string: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = controller_.ChangeCurrency(c.request);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(BodyOf(response).at("message"), c.message.c_str());
  }
}

TEST_F(WalletControllerTest, AMistypedBodyIsABadRequest) {
  const auto response =
      controller_.ChangeCurrency(WithJSON(Signed("PATCH", "/wallet"), R"({"currency":5})"));
  EXPECT_EQ(response.status, 400);
  // Just the prefix is fixed here; the parser's own wording may follow it.
  EXPECT_THAT(
      std::string(BodyOf(response).at("message").as_string()),
      ::testing::StartsWith("failed to parse body on <ChangeCurrency> of <WalletController>: "));
}

// The leading space must reach the service untouched, although a currency made only of blanks is
// refused. The two queued results serve the two calls in order: an account gives 200, ErrNotFound
// gives 404, and a third call would fail the test.
TEST_F(WalletControllerTest, PassesTheCurrencyAsReceivedAndAnswersTheService) {
  EXPECT_CALL(*service_, ChangeCurrency(_, "u1", " USD"))
      .WillOnce(Return(AccountOf("u1")))
      .WillOnce(Return(core::Result<models::Account>(core::Fail(
          "failed to find account with <u1> on <FindByUserID> of <AccountRepository>: gone",
          core::ErrNotFound))));
  const auto request = WithJSON(Signed("PATCH", "/wallet"), R"({"currency":" USD"})");
  const auto ok = controller_.ChangeCurrency(request);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(BodyOf(ok).at("userId"), "u1");
  const auto missing = controller_.ChangeCurrency(request);
  EXPECT_EQ(missing.status, 404);
}

class CartControllerTest : public ::testing::Test {
 protected:
  testing::LockedLog log_;
  std::shared_ptr<StrictMock<testing::MockCartService>> service_ =
      std::make_shared<StrictMock<testing::MockCartService>>();
  CartController controller_{log_.Logger(), service_};
};

http::Request WithID(http::Request request, std::string id) {
  request.SetParam("id", boost::json::value(id));
  return request;
}

TEST_F(CartControllerTest, RefusalsCallNoCollaborator) {
  struct Case {
    std::string name;
    http::Response (CartController::*operation)(const http::Request&);
    http::Request request;
    std::string message;
  };
  // The rows without a token that need an id carry a usable one, so the refusal can come only from
  // the missing identity.
  const std::vector<Case> cases = {
      {"blank id to add", &CartController::Add2cart, WithID(Signed("PATCH", "/cart"), "  "),
       "failed to add cart item to user <u1>: empty item id"},
      {"blank id to remove", &CartController::RemoveFromCart, WithID(Signed("DELETE", "/cart"), ""),
       "failed to remove cart item from user <u1>: empty item id"},
      {"add without token", &CartController::Add2cart, WithID(Signed("PATCH", "/cart", false), "t"),
       "failed to convert jwt payload to string"},
      {"pay without token", &CartController::PayCart, Signed("POST", "/cart/pay", false),
       "failed to convert jwt payload to string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer parentheses are required, because a function call binds tighter than the .*
    // operator.
    const auto response = (controller_.*c.operation)(c.request);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(BodyOf(response).at("message"), c.message.c_str());
  }
}

TEST_F(CartControllerTest, HandsTheCallerAndTheTokenToTheService) {
  EXPECT_CALL(*service_, Add(_, AllOf(Field(&domain::cart::AddItemToCart::UserID, "u1"),
                                      Field(&domain::cart::AddItemToCart::TariffID, "t-1"),
                                      Field(&domain::cart::AddItemToCart::AccessToken, "token-1"))))
      .WillOnce(Return(AccountOf("u1")));
  EXPECT_CALL(*service_, Remove(_, "u1", "t-1")).WillOnce(Return(AccountOf("u1")));
  // Token and user id are both strings, so distinct values here catch a swapped argument order.
  EXPECT_CALL(*service_, Pay(_, "token-1", "u1", _))
      .WillOnce(Return(core::Result<models::Account>(
          core::Fail("insufficient funds: 150", core::ErrInsufficientFunds))));
  EXPECT_EQ(controller_.Add2cart(WithID(Signed("PATCH", "/cart"), "t-1")).status, 200);
  EXPECT_EQ(controller_.RemoveFromCart(WithID(Signed("DELETE", "/cart"), "t-1")).status, 200);
  const auto short_of_money = controller_.PayCart(Signed("POST", "/cart/pay"));
  EXPECT_EQ(short_of_money.status, 402);
  // Comparing the whole object also rejects extra keys, while key order does not matter.
  EXPECT_EQ(BodyOf(short_of_money),
            boost::json::parse(R"({"statusCode":402,"message":"insufficient funds: 150"})"));
}

}  // namespace
}  // namespace customer::api::rest
