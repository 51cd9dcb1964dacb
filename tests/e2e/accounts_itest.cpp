// Accounts and the currency list over the wire: the service started as a child process against
// the local database and broker, with the sandbox peers standing in for the auth service.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/sandbox_peers.h"
#include "support/test_env.h"
#include "support/token_signer.h"

namespace customer {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::MatchesRegex;

constexpr const char* kIssuer = "e2e-issuer";
constexpr const char* kAudience = "e2e-audience";

// Users the sandbox auth service knows: "user-00" .. "user-<n-1>" and "manager".
std::filesystem::path WriteSeed(int users) {
  boost::json::array list;
  auto add = [&list](const std::string& id) {
    list.push_back({{"_id", id},
                    {"login", id},
                    {"email", id + "@example.com"},
                    {"phoneNumber", "+70000000000"},
                    {"isDeleted", false},
                    {"createdAt", "2024-01-01T00:00:00Z"},
                    {"updatedAt", "2024-01-01T00:00:00Z"}});
  };
  for (int i = 0; i < users; ++i) add(fmt::format("user-{:02}", i));
  add("manager");
  boost::json::object seed{{"auth", {{"users", list}}},
                           {"verification", {{"verifications", boost::json::array{}}}}};
  const auto path =
      std::filesystem::temp_directory_path() / (testing::UniqueName("e2e_seed") + ".json");
  std::ofstream(path) << boost::json::serialize(seed);
  return path;
}

struct Answer {
  int status = 0;
  boost::json::value body;
  std::string raw;
};

// One running service with a database of its own.
class Stack {
 public:
  explicit Stack(int users = 20)
      : key_(testing::RSAKeyPair::Generate()),
        peers_(WriteSeed(users), {"auth", "verification"}),
        http_port_(testing::FreePort()) {
    const std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HTTP_HOST", "127.0.0.1"},
        {"HTTP_PORT", std::to_string(http_port_)},
        {"GRPC_HOST", "127.0.0.1"},
        {"GRPC_PORT", std::to_string(testing::FreePort())},
        {"AUTH_MICROSERVICE_USER_URL", peers_.BaseURL("auth")},
        {"VERIFICATION_MICROSERVICE_USER_URL", peers_.BaseURL("verification")},
        {"VELTRIN_MICROSERVICE_TARIFF_URL", "http://127.0.0.1:1/tariff"},
        {"CURRENCY_MICROSERVICE_TRANSLATE_URL", "http://127.0.0.1:1/change"},
        {"DISCOUNT_MICROSERVICE_GRPC_HOST", "127.0.0.1:1"},
        {"PAYMENT_MICROSERVICE_GRPC_HOST", "127.0.0.1:1"},
        {"TEMPLATEGEN_MICROSERVICE_URL", "http://127.0.0.1:1/generate"},
        {"JWT_PUBLIC_KEY", key_->PublicPEM()},
        {"JWT_ISSUER", kIssuer},
        {"JWT_AUDIENCE", kAudience},
        {"KAFKA_TOPIC_TARIFF", testing::UniqueName("e2e_tariffs")},
        {"KAFKA_BROKERS", testing::TestKafkaBrokers()},
        {"MONGO_HOST", testing::TestMongoHost()},
        {"MONGO_PORT", testing::TestMongoPort()},
        {"MONGO_USER", ""},
        {"MONGO_PASSWORD", ""},
        {"MONGO_AUTH", "admin"},
        {"MONGO_DB_NAME", testing::UniqueName("e2e")},
    };
    service_ = std::make_unique<testing::ChildProcess>(
        CUSTOMER_SERVICE_BINARY, std::vector<std::string>{}, env,
        std::filesystem::temp_directory_path() / testing::UniqueName("e2e_service"));
    if (!service_->WaitForOutput("waiting for a termination signal", 60s)) {
      ADD_FAILURE() << "the service did not start; stderr:\n" << service_->Stderr();
      throw std::runtime_error("service did not start");
    }
  }

  ~Stack() {
    service_->Signal(SIGTERM);
    (void)service_->WaitExit(20s);
  }

  [[nodiscard]] std::string Token(const std::string& user_id, bool manager = false) const {
    boost::json::object claims{
        {"id", user_id}, {"iss", kIssuer}, {"aud", kAudience}, {"exp", std::time(nullptr) + 3600}};
    if (manager) claims["role"] = "manager";
    return testing::SignToken(claims, "RS256", key_.get());
  }

  // One request on a fresh connection. `token` empty sends no Authorization header.
  Answer Call(std::string_view method, std::string_view target, const std::string& token = {},
              std::optional<std::string> body = std::nullopt) const {
    namespace beast_http = boost::beast::http;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(http_port_)});
    beast_http::request<beast_http::string_body> request(beast_http::string_to_verb(method), target,
                                                         11);
    request.set(beast_http::field::host, "127.0.0.1");
    if (!token.empty()) request.set(beast_http::field::authorization, "Bearer " + token);
    if (body) {
      request.set(beast_http::field::content_type, "application/json");
      request.body() = *body;
    }
    request.prepare_payload();
    beast_http::write(socket, request);
    boost::beast::flat_buffer buffer;
    beast_http::response<beast_http::string_body> response;
    beast_http::read(socket, buffer, response);
    Answer answer{static_cast<int>(response.result_int()), nullptr, response.body()};
    if (!answer.raw.empty()) {
      boost::system::error_code ec;
      answer.body = boost::json::parse(answer.raw, ec);
    }
    return answer;
  }

  [[nodiscard]] std::string Stderr() const { return service_->Stderr(); }

 private:
  std::shared_ptr<const testing::RSAKeyPair> key_;
  testing::SandboxPeers peers_;
  int http_port_;
  std::unique_ptr<testing::ChildProcess> service_;
};

boost::json::value ErrorBody(int status, std::string_view message) {
  return {{"statusCode", status}, {"message", message}};
}

std::string MessageOf(const Answer& answer) {
  if (!answer.body.is_object() || !answer.body.as_object().contains("message")) return {};
  return std::string(answer.body.at("message").as_string());
}

// Accounts of users that no other test touches share one service.
class AccountsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new Stack(); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  static Stack* stack_;
};
Stack* AccountsE2E::stack_ = nullptr;

TEST_F(AccountsE2E, CreateReadAndConflict) {
  const auto token = stack_->Token("user-01");
  auto created = stack_->Call("POST", "/account", token);
  ASSERT_EQ(created.status, 200) << created.raw;
  const auto& account = created.body.as_object();
  EXPECT_THAT(std::string(account.at("id").as_string()), MatchesRegex("[0-9a-f]{24}"));
  EXPECT_EQ(account.at("userId"), "user-01");
  EXPECT_EQ(account.at("cart"), boost::json::array{});
  EXPECT_EQ(account.at("wallet"), boost::json::parse(R"({"cash":0,"currency":"","spent":0,
            "purchasesAmount":0,"money":0,"lastPaymentId":""})"));
  EXPECT_EQ(account.at("name"), boost::json::object{});
  EXPECT_EQ(account.at("status"), "no");
  EXPECT_EQ(account.at("isDeleted"), false);
  EXPECT_FALSE(account.contains("deletedAt"));

  auto read = stack_->Call("GET", "/account", token);
  ASSERT_EQ(read.status, 200) << read.raw;
  EXPECT_EQ(read.body.at("id"), account.at("id"));

  auto again = stack_->Call("POST", "/account", token);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body,
            ErrorBody(409,
                      "failed to create account with <user-01> on <CreateAccountByUserID> "
                      "of <AccountService>: record already exist"));
}

TEST_F(AccountsE2E, CreateForAUserTheAuthServiceDoesNotKnow) {
  auto created = stack_->Call("POST", "/account", stack_->Token("stranger"));
  EXPECT_EQ(created.status, 404) << created.raw;
  EXPECT_EQ(created.body.at("statusCode"), 404);
  // The auth service's own message ends the text.
  EXPECT_THAT(MessageOf(created),
              EndsWith("failed request with <stranger> on <GetUser> of <AuthClient>: user not "
                       "found"));
}

TEST_F(AccountsE2E, ReadWithoutAccountIsNotFound) {
  auto read = stack_->Call("GET", "/account", stack_->Token("user-02"));
  EXPECT_EQ(read.status, 404) << read.raw;
  EXPECT_EQ(read.body.at("statusCode"), 404);
}

TEST_F(AccountsE2E, RenameReplacesAllFourParts) {
  const auto token = stack_->Token("user-03");
  ASSERT_EQ(stack_->Call("POST", "/account", token).status, 200);

  auto full = stack_->Call("PATCH", "/account", token,
                           R"({"firstname":"Ivan","secondname":"Petrov","orgname":"Romashka",)"
                           R"("middlename":"Ivanovich"})");
  ASSERT_EQ(full.status, 200) << full.raw;
  EXPECT_EQ(full.body.at("name"),
            boost::json::parse(R"({"firstname":"Ivan","secondname":"Petrov","orgname":"Romashka",
                                   "middlename":"Ivanovich"})"));

  auto first_only = stack_->Call("PATCH", "/account", token, R"({"firstname":"Oleg"})");
  ASSERT_EQ(first_only.status, 200) << first_only.raw;
  EXPECT_EQ(first_only.body.at("name"), boost::json::parse(R"({"firstname":"Oleg"})"));
  EXPECT_EQ(stack_->Call("GET", "/account", token).body.at("name"),
            boost::json::parse(R"({"firstname":"Oleg"})"));

  auto no_body = stack_->Call("PATCH", "/account", token);
  ASSERT_EQ(no_body.status, 200) << no_body.raw;
  EXPECT_EQ(no_body.body.at("name"), boost::json::object{});
}

TEST_F(AccountsE2E, SoftDeleteTwiceThenCreateAgain) {
  const auto token = stack_->Token("user-04");
  auto created = stack_->Call("POST", "/account", token);
  ASSERT_EQ(created.status, 200) << created.raw;

  auto removed = stack_->Call("DELETE", "/account", token);
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.body.at("isDeleted"), true);
  EXPECT_TRUE(removed.body.as_object().contains("deletedAt"));
  EXPECT_EQ(removed.body.at("id"), created.body.at("id"));

  EXPECT_EQ(stack_->Call("DELETE", "/account", token).status, 404);
  EXPECT_EQ(stack_->Call("GET", "/account", token).status, 404);

  // The deleted account is invisible to the existence check: a new one is made.
  auto recreated = stack_->Call("POST", "/account", token);
  ASSERT_EQ(recreated.status, 200) << recreated.raw;
  EXPECT_NE(recreated.body.at("id"), created.body.at("id"));
}

struct ManagerRoute {
  const char* name;
  const char* method;
  const char* target;
  std::optional<std::string> body;
  const char* operation;
};

const ManagerRoute kManagerRoutes[] = {
    {"get_direct", "GET", "/account/user-05", std::nullopt, "GetDirectAccount"},
    {"set_status", "PATCH", "/account/user-05", R"({"status":"nko"})", "SetVerificationStatus"},
    {"remove_direct", "DELETE", "/account/user-05", std::nullopt, "RemoveDirectAccount"},
    {"list", "GET", "/accounts", std::nullopt, "GetAccounts"},
};

TEST_F(AccountsE2E, ManagerRoutesRefuseOtherCallers) {
  ASSERT_EQ(stack_->Call("POST", "/account", stack_->Token("user-05")).status, 200);
  for (const auto& route : kManagerRoutes) {
    SCOPED_TRACE(route.name);
    // Not even the owner of the account passes without the manager role.
    for (const auto& user : {"user-05", "user-06"}) {
      auto answer = stack_->Call(route.method, route.target, stack_->Token(user), route.body);
      EXPECT_EQ(answer.status, 403) << answer.raw;
      EXPECT_EQ(answer.body, ErrorBody(403, fmt::format("manager role required on <{}> of "
                                                        "<AccountController>: no access",
                                                        route.operation)));
    }
    // Without a token the token check refuses before any controller.
    auto anonymous = stack_->Call(route.method, route.target, {}, route.body);
    EXPECT_EQ(anonymous.status, 403) << anonymous.raw;
    EXPECT_THAT(MessageOf(anonymous), ::testing::StartsWith("security requirements failed: "));
  }
  // Nothing was changed by the refused calls.
  auto own = stack_->Call("GET", "/account", stack_->Token("user-05"));
  ASSERT_EQ(own.status, 200) << own.raw;
  EXPECT_EQ(own.body.at("status"), "no");
  EXPECT_EQ(own.body.at("isDeleted"), false);
}

TEST_F(AccountsE2E, ManagerWorksOnAnyAccount) {
  ASSERT_EQ(stack_->Call("POST", "/account", stack_->Token("user-07")).status, 200);
  const auto manager = stack_->Token("manager", true);

  auto read = stack_->Call("GET", "/account/user-07", manager);
  ASSERT_EQ(read.status, 200) << read.raw;
  EXPECT_EQ(read.body.at("userId"), "user-07");

  auto status = stack_->Call("PATCH", "/account/user-07", manager, R"({"status":"org"})");
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.body.at("status"), "org");

  // A status change without a status is refused and stores nothing.
  for (const std::optional<std::string>& body :
       {std::optional<std::string>(), std::optional<std::string>("{}")}) {
    auto missing = stack_->Call("PATCH", "/account/user-07", manager, body);
    EXPECT_EQ(missing.status, 400) << missing.raw;
    EXPECT_EQ(missing.body, ErrorBody(400, "failed to set status: status is required"));
  }
  EXPECT_EQ(stack_->Call("GET", "/account/user-07", manager).body.at("status"), "org");

  auto removed = stack_->Call("DELETE", "/account/user-07", manager);
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.body.at("isDeleted"), true);
  EXPECT_EQ(stack_->Call("DELETE", "/account/user-07", manager).status, 404);
  EXPECT_EQ(stack_->Call("GET", "/account/user-07", manager).status, 404);
  EXPECT_EQ(stack_->Call("PATCH", "/account/user-07", manager, R"({"status":"no"})").status, 404);
}

TEST_F(AccountsE2E, DirectRoutesDecodeThePathUserID) {
  auto answer = stack_->Call("GET", "/account/no%20such%2Fuser", stack_->Token("manager", true));
  EXPECT_EQ(answer.status, 404) << answer.raw;
  EXPECT_THAT(MessageOf(answer), ::testing::HasSubstr("<no such/user>"));
}

// Paging needs a database where this test alone creates accounts.
TEST(AccountsPagingE2E, TotalsPagesAndAPageBeyondTheLast) {
  Stack stack(6);
  const auto manager = stack.Token("manager", true);

  auto empty = stack.Call("GET", "/accounts", manager);
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.body, boost::json::parse(R"({"totalPages":0,"records":[]})"));

  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(stack.Call("POST", "/account", stack.Token(fmt::format("user-{:02}", i))).status,
              200);
  }
  // A soft-deleted account is neither counted nor listed.
  ASSERT_EQ(stack.Call("DELETE", "/account", stack.Token("user-05")).status, 200);

  struct Case {
    const char* query;
    std::int64_t total_pages;
    std::size_t records;
  };
  const Case cases[] = {
      {"", 1, 5},                  // page 1, limit 100
      {"?limit=2", 3, 2},          // 5 accounts by 2: 3 pages
      {"?page=3&limit=2", 3, 1},   // the last page holds the rest
      {"?page=4&limit=2", 3, 0},   // beyond the last page: empty, same total
      {"?page=0&limit=2", 3, 2},   // page 0 reads as 1
      {"?page=-3&limit=2", 3, 2},  // so does a negative page
      {"?limit=0", 1, 5},          // limit 0 reads as 100
      {"?limit=101", 1, 5},        // so does one above 100
      {"?page=2&limit=5", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = stack.Call("GET", std::string("/accounts") + c.query, manager);
    ASSERT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(answer.body.at("totalPages"), c.total_pages);
    ASSERT_TRUE(answer.body.at("records").is_array());
    EXPECT_EQ(answer.body.at("records").as_array().size(), c.records);
  }

  // A page whose offset cannot be represented is the caller's mistake.
  auto unreachable = stack.Call("GET", "/accounts?page=9223372036854775807&limit=100", manager);
  EXPECT_EQ(unreachable.status, 400) << unreachable.raw;
  EXPECT_EQ(unreachable.body,
            ErrorBody(400,
                      "page <9223372036854775807> with limit <100> cannot be read on "
                      "<GetAccountsList> of <AccountService>: invalid arguments"));
}

// The currency list is one record per database, so this test has a service of its own.
TEST(CurrenciesE2E, EmptyThenCreatedThenReplaced) {
  Stack stack(1);
  const auto token = stack.Token("user-00");

  auto before = stack.Call("GET", "/currencies");
  ASSERT_EQ(before.status, 200) << before.raw;
  EXPECT_EQ(before.body, boost::json::array{});

  auto anonymous_put = stack.Call("PUT", "/currencies", {}, R"(["USD"])");
  EXPECT_EQ(anonymous_put.status, 403) << anonymous_put.raw;

  auto created = stack.Call("PUT", "/currencies", token, R"(["RUB","USD"])");
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body, boost::json::parse(R"(["RUB","USD"])"));

  auto replaced = stack.Call("PUT", "/currencies", token, R"(["EUR","EUR","RUB"])");
  ASSERT_EQ(replaced.status, 200) << replaced.raw;
  EXPECT_EQ(replaced.body, boost::json::parse(R"(["EUR","EUR","RUB"])"));
  EXPECT_EQ(stack.Call("GET", "/currencies").body, boost::json::parse(R"(["EUR","EUR","RUB"])"));

  for (const std::optional<std::string>& body :
       {std::optional<std::string>("[]"), std::optional<std::string>()}) {
    auto cleared = stack.Call("PUT", "/currencies", token, body);
    ASSERT_EQ(cleared.status, 200) << cleared.raw;
    EXPECT_EQ(cleared.body, boost::json::array{});
    EXPECT_EQ(stack.Call("GET", "/currencies").body, boost::json::array{});
  }

  // A body that is not a list of texts never reaches the list.
  auto wrong = stack.Call("PUT", "/currencies", token, R"({"codes":["USD"]})");
  EXPECT_EQ(wrong.status, 400) << wrong.raw;
  EXPECT_EQ(stack.Call("GET", "/currencies").body, boost::json::array{});
}

}  // namespace
}  // namespace customer
