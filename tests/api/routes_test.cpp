/*
 * Checks how the REST controllers are joined into one API and bound to the routes of an HTTP
 * server. The fixture builds a full set of controllers over mocked services, and the tests take
 * controllers away, register the set on a real server, or ask for a base path. No operation is
 * called: what matters is whether construction, registration and start-up succeed or throw.
 */
#include "api/rest/routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "http/openapi.h"
#include "http/server.h"
#include "support/locked_log.h"
#include "support/mocks.h"

namespace customer::api::rest {
namespace {

// The log comes before the controllers because each of them takes a logger from it while being
// built.
class APITest : public ::testing::Test {
 protected:
  testing::LockedLog log_;
  API::Controllers all_{std::make_shared<AccountController>(
                            log_.Logger(), std::make_shared<testing::MockAccountService>()),
                        std::make_shared<CurrencyController>(
                            log_.Logger(), std::make_shared<testing::MockCurrencyService>()),
                        std::make_shared<HistoryController>(
                            log_.Logger(), std::make_shared<testing::MockHistoryService>()),
                        std::make_shared<WalletController>(
                            log_.Logger(), std::make_shared<testing::MockWalletService>(),
                            std::make_shared<testing::MockPaymentService>()),
                        std::make_shared<CartController>(
                            log_.Logger(), std::make_shared<testing::MockCartService>())};
};

TEST_F(APITest, RefusesMissingControllersInOrder) {
  struct Case {
    void (*drop)(API::Controllers&);
    const char* message;
  };
  // The first case drops all controllers at once and expects the account message, which shows that
  // this one is checked first. The texts are compared exactly, including the capital letter that
  // only the first has.
  const Case cases[] = {
      {[](API::Controllers& c) { c = {}; }, "AccountController is nil on <New (API)>"},
      {[](API::Controllers& c) { c.currency = nullptr; },
       "currencyController is nil on <New (API)>"},
      {[](API::Controllers& c) { c.history = nullptr; }, "historyController is nil on <New (API)>"},
      {[](API::Controllers& c) { c.wallet = nullptr; }, "walletController is nil on <New (API)>"},
      {[](API::Controllers& c) { c.cart = nullptr; }, "cartController is nil on <New (API)>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case works on a copy, so the set it damages is whole again for the next one.
    API::Controllers controllers = all_;
    c.drop(controllers);
    // The exception is caught by hand because EXPECT_THROW checks only its type, not its text.
    try {
      (void)API::New(controllers);
      ADD_FAILURE() << "built without a controller";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_NE(API::New(all_), nullptr);
}

// Every operation the route table names exists in the document: a misspelt operationId
// would fail start-up.
TEST_F(APITest, RouteTableNamesOnlyOperationsOfTheDocument) {
  auto document = http::GetSwagger();
  ASSERT_TRUE(document.has_value());
  // The authenticator accepts every caller, as no request is sent in this test.
  auto server = http::NewHTTP(log_.Logger(), *document,
                              [](const core::Context&, const http::AuthenticationInput&) {
                                return core::Result<http::Identity>(http::Identity{});
                              });
  ASSERT_TRUE(server.has_value());
  RegisterHandlersWithBaseURL((*server)->Routes(), API::New(all_), "");
  // Port 0 lets the system pick a free one, so the test does not clash with other servers on the
  // machine.
  ASSERT_TRUE((*server)->Listen("127.0.0.1", "0").has_value());
  // Run gets its own thread so that this one can go on to call Stop.
  std::thread runner([&] { (*server)->Run(); });
  EXPECT_TRUE(
      (*server)
          ->Stop(core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(5)))
          .has_value());
  // The thread must be joined before it is destroyed, or the program terminates. It also uses
  // `server` by reference, which has to live until then.
  runner.join();
}

TEST_F(APITest, ABasePathIsRefused) {
  http::Routes routes;
  // The empty base in the test above is accepted, while "/v1" throws at registration.
  EXPECT_THROW(RegisterHandlersWithBaseURL(routes, API::New(all_), "/v1"), std::invalid_argument);
}

}  // namespace
}  // namespace customer::api::rest
