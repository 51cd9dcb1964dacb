// History and purchase reports over the wire: the service started as a child process against
// the local database and broker, records added over gRPC, read and reported over REST, with the
// sandbox peers standing in for the auth, verification and document generator services.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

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
#include <sstream>
#include <string>
#include <vector>

#include "customer/service.grpc.pb.h"
#include "models/history.h"
#include "peers/request.h"
#include "storage/document.h"
#include "storage/find.h"
#include "storage/mongo.h"
#include "support/child_process.h"
#include "support/mongo_fixture.h"
#include "support/peer_seeds.h"
#include "support/sandbox_peers.h"
#include "support/service_stack.h"
#include "support/test_env.h"
#include "support/token_signer.h"

namespace customer {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kIssuer = "history-issuer";
constexpr const char* kAudience = "history-audience";

// Builds the data the sandbox peers start with and returns the path of the written file. `manager`
// gets an account but no verification.
std::filesystem::path WriteSeed() {
  boost::json::array users;
  for (const char* id : {"buyer", "other", "manager"}) users.push_back(testing::SeedUser(id));
  boost::json::array verifications;
  // `other` is verified just like `buyer`, so the 404 it gets for a foreign record cannot be put
  // down to a lack of verification.
  for (const char* id : {"buyer", "other"}) {
    verifications.push_back(testing::SeedVerification(id, true, "7701234567"));
  }
  boost::json::object seed{{"auth", {{"users", users}}},
                           {"verification", {{"verifications", verifications}}}};
  return testing::WriteSeedFile(seed, "history_e2e");
}

// One REST answer, kept both parsed and as text. `body` is null when the text was empty or not
// JSON, so checks on exact bytes or on an empty body go through `raw`.
struct Answer {
  int status = 0;
  boost::json::value body;
  std::string raw;
};

// Owns one running service with its signing key, sandbox peers, ports, working directory and
// database name. Tests talk to it through the call helpers and never touch the process itself.
class Stack {
 public:
  // Returns only once the service has reported that it is up, so a test may call it straight away
  // without retrying.
  Stack()
      : key_(testing::RSAKeyPair::Generate()),
        peers_(WriteSeed(), {"auth", "verification", "templategen"}),
        http_port_(testing::FreePort()),
        grpc_port_(testing::FreePort()),
        workdir_(std::filesystem::temp_directory_path() / testing::UniqueName("history_service")),
        database_name_(testing::UniqueName("history_e2e")) {
    std::filesystem::create_directories(workdir_);
    // The temporary stream closes at the end of this statement, so the template is complete on
    // disk before the service is started.
    std::ofstream(workdir_ / "report.docx", std::ios::binary) << "template of the e2e test";
    // The three sandbox peers get their real base URLs, while the addresses on port 1 belong to
    // peers this stack does not start. The topic and database names are unique per stack, which
    // keeps runs on the same broker and database apart. The issuer, audience and public key must
    // match what Token() signs with.
    const std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HTTP_HOST", "127.0.0.1"},
        {"HTTP_PORT", std::to_string(http_port_)},
        {"GRPC_HOST", "127.0.0.1"},
        {"GRPC_PORT", std::to_string(grpc_port_)},
        {"ADMIN_PORT", ""},
        {"AUTH_MICROSERVICE_USER_URL", peers_.BaseURL("auth")},
        {"VERIFICATION_MICROSERVICE_USER_URL", peers_.BaseURL("verification")},
        {"TEMPLATEGEN_MICROSERVICE_URL", peers_.BaseURL("templategen")},
        {"VELTRIN_MICROSERVICE_TARIFF_URL", "http://127.0.0.1:1/tariff"},
        {"CURRENCY_MICROSERVICE_TRANSLATE_URL", "http://127.0.0.1:1/change"},
        {"DISCOUNT_MICROSERVICE_GRPC_HOST", "127.0.0.1:1"},
        {"PAYMENT_MICROSERVICE_GRPC_HOST", "127.0.0.1:1"},
        {"JWT_PUBLIC_KEY", key_->PublicPEM()},
        {"JWT_ISSUER", kIssuer},
        {"JWT_AUDIENCE", kAudience},
        {"KAFKA_TOPIC_TARIFF", testing::UniqueName("history_tariffs")},
        {"KAFKA_BROKERS", testing::TestKafkaBrokers()},
        {"MONGO_HOST", testing::TestMongoHost()},
        {"MONGO_PORT", testing::TestMongoPort()},
        {"MONGO_USER", ""},
        {"MONGO_PASSWORD", ""},
        {"MONGO_AUTH", "admin"},
        {"MONGO_DB_NAME", database_name_},
    };
    service_ = std::make_unique<testing::ChildProcess>(CUSTOMER_SERVICE_BINARY,
                                                       std::vector<std::string>{}, env, workdir_);
    // This log line is the readiness signal. If its wording changes in the service, each stack
    // here fails to start after 60 seconds.
    if (!service_->WaitForOutput("waiting for a termination signal", 60s)) {
      // The service's stderr goes into the test report first, because the throw below ends
      // construction and the child object is then gone.
      ADD_FAILURE() << "the service did not start; stderr:\n" << service_->Stderr();
      throw std::runtime_error("service did not start");
    }
  }

  ~Stack() {
    // After Stop() the process has already been signalled and waited for, so a second SIGTERM is
    // skipped. The working directory goes last, once the service has had up to 20 seconds to exit.
    if (!stopped_) {
      service_->Signal(SIGTERM);
      (void)service_->WaitExit(20s);
    }
    std::filesystem::remove_all(workdir_);
  }

  // SIGTERM and the exit status.
  std::optional<int> Stop() {
    // Set before the signal so that the destructor leaves the process alone. The child object
    // stays, so Log() can still be read afterwards.
    stopped_ = true;
    service_->Signal(SIGTERM);
    return service_->WaitExit(20s);
  }

  // Signs with the private half of the key whose public PEM the service was given. The token names
  // any user id, seeded or not, and expires in an hour.
  [[nodiscard]] std::string Token(const std::string& user_id, bool manager = false) const {
    boost::json::object claims{
        {"id", user_id}, {"iss", kIssuer}, {"aud", kAudience}, {"exp", std::time(nullptr) + 3600}};
    // An ordinary token has no role claim at all, rather than one with another value.
    if (manager) claims["role"] = "manager";
    return testing::SignToken(claims, "RS256", key_.get());
  }

  // Sends one blocking request on a connection of its own. Without `body` the request carries no
  // Content-Type either, which differs from sending an empty JSON object.
  Answer Call(std::string_view method, std::string_view target, const std::string& token,
              std::optional<std::string> body = std::nullopt) const {
    namespace beast_http = boost::beast::http;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(http_port_)});
    beast_http::request<beast_http::string_body> request(beast_http::string_to_verb(method), target,
                                                         11);
    request.set(beast_http::field::host, "127.0.0.1");
    request.set(beast_http::field::authorization, "Bearer " + token);
    if (body) {
      request.set(beast_http::field::content_type, "application/json");
      request.body() = *body;
    }
    // Sets Content-Length from the body, so it must come after the body is filled in. A POST
    // without a body is sent with length 0.
    request.prepare_payload();
    beast_http::write(socket, request);
    boost::beast::flat_buffer buffer;
    beast_http::response<beast_http::string_body> response;
    beast_http::read(socket, buffer, response);
    Answer answer{static_cast<int>(response.result_int()), nullptr, response.body()};
    testing::ExpectDocumented(method, target, answer.status, answer.raw);
    if (!answer.raw.empty()) {
      boost::system::error_code ec;
      // The overload with an error code yields null for text that is not JSON instead of throwing,
      // so a test can still print `raw` when its status check fails.
      answer.body = boost::json::parse(answer.raw, ec);
    }
    return answer;
  }

  ::grpc::Status InsertHistory(const std::string& user, const std::string& key,
                               const std::string& details) const {
    auto stub = ::customer::CustomerService::NewStub(::grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(grpc_port_), ::grpc::InsecureChannelCredentials()));
    ::grpc::ClientContext context;
    // A service that hangs ends the call with a deadline error after 10 seconds instead of
    // blocking the test run.
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    ::customer::History request;
    request.set_userid(user);
    // The same comment goes into each record, and the tests compare against this exact text.
    request.set_comment("reported by a peer");
    request.set_key(key);
    request.set_rawdetails(details);
    ::google::protobuf::Empty response;
    return stub->InsertHistory(&context, request, &response);
  }

  // The stored records of `user`, read from the service's database.
  [[nodiscard]] std::vector<models::History> StoredHistories(const std::string& user) const {
    boost::json::object filter{{"userId", user}};
    // Reads the collection directly, past the REST layer, so a test sees the fields as stored and
    // can look up a user for whom it has no token.
    auto found = storage::Find<models::History>(
        core::Context::Background(),
        storage::RequestSettings{testing::SharedTestMongo()
                                     .Named(database_name_)
                                     .GetCollection(storage::kHistoriesCollection),
                                 std::nullopt,
                                 storage::Document::FromJSON(boost::json::serialize(filter))
                                     .value_or(storage::Document{})});
    // The streamed part is evaluated only when the check fails, so error() is not touched on a
    // successful result. The fallback below then gives an empty list, and the caller's size check
    // fails too.
    EXPECT_TRUE(found.has_value()) << found.error().Text();
    return found.value_or(std::vector<models::History>{});
  }

  // The documents the stand-in generator received, oldest first.
  boost::json::array Documents() const {
    peers::RequestSettings settings;
    settings.URL = peers_.BaseURL("templategen") + "/documents";
    auto response = peers::MakeRequest(core::Context::Background(), settings);
    if (!response) return {};
    return boost::json::parse(response->Body).as_array();
  }

  // The service's log entries, parsed; lines that are not JSON are skipped.
  std::vector<boost::json::object> Log() const {
    // Covers all stderr since the service started, not just what followed the last call, so counts
    // of entries include earlier tests of the suite.
    std::vector<boost::json::object> entries;
    std::istringstream lines(service_->Stderr());
    std::string line;
    while (std::getline(lines, line)) {
      boost::system::error_code ec;
      auto value = boost::json::parse(line, ec);
      if (!ec && value.is_object()) entries.push_back(value.as_object());
    }
    return entries;
  }

 private:
  std::shared_ptr<const testing::RSAKeyPair> key_;
  // Declared before `service_` and therefore destroyed after it: the peers outlive the service
  // that calls them.
  testing::SandboxPeers peers_;
  int http_port_;
  int grpc_port_;
  std::filesystem::path workdir_;
  std::string database_name_;
  std::unique_ptr<testing::ChildProcess> service_;
  // True once Stop() has taken over ending the process.
  bool stopped_ = false;
};

// Gives an empty string for an answer that is no object or has no message, so a comparison fails
// with a readable mismatch instead of an exception.
std::string MessageOf(const Answer& answer) {
  if (!answer.body.is_object() || !answer.body.as_object().contains("message")) return {};
  return std::string(answer.body.at("message").as_string());
}

// Starting the service is slow, so the tests of a suite share one. A test must not stop it or
// count on an empty database.
class HistoryE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new Stack(); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  // The derived fixtures use this same pointer. GoogleTest runs suites one after another and
  // teardown resets it, so it belongs to the suite now running.
  static Stack* stack_;
};
Stack* HistoryE2E::stack_ = nullptr;

// Two tariffs, so a report makes two documents. The privileges of the first add up to 10 + 20 =
// 30.
constexpr const char* kPurchase =
    R"({"tariffs":[{"_id":"t1","name":"Pages","privileges":[{"amount":10},{"amount":20}]},)"
    R"({"_id":"t2","name":"Days","privileges":[{"amount":30}]}],"price":4200})";

TEST_F(HistoryE2E, APurchaseAddedOverGRPCIsListedAndReported) {
  ASSERT_TRUE(stack_->InsertHistory("buyer", "payCart", kPurchase).ok());

  std::vector<boost::json::object> finished;
  for (const auto& entry : stack_->Log()) {
    if (entry.at("msg").as_string().starts_with("finished unary call")) finished.push_back(entry);
  }
  // Exactly one, because this is the first gRPC call to this suite's service. Another insert
  // placed in an earlier test of the fixture would raise the count.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].at("msg"), "finished unary call with code OK");
  EXPECT_EQ(finished[0].at("grpc.code"), "OK");
  EXPECT_EQ(finished[0].at("grpc.service"), "customer.CustomerService");
  EXPECT_EQ(finished[0].at("grpc.method"), "InsertHistory");

  const auto token = stack_->Token("buyer");
  auto list = stack_->Call("GET", "/history?type=payCart", token);
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body.at("totalPages"), 1);
  const auto& record = list.body.at("records").at(0).as_object();
  // The details stay the text the peer sent, not a parsed document.
  EXPECT_EQ(record.at("rawDetails"), kPurchase);
  EXPECT_EQ(record.at("userId"), "buyer");
  EXPECT_EQ(record.at("comment"), "reported by a peer");
  const std::string id(record.at("id").as_string());

  // Documents from earlier reports stay with the generator, so the new ones are found from this
  // offset on.
  const auto before = stack_->Documents().size();
  auto report = stack_->Call("POST", "/sendReport", token, R"({"id":")" + id + R"("})");
  ASSERT_EQ(report.status, 200) << report.raw;
  EXPECT_TRUE(report.raw.empty());
  const auto documents = stack_->Documents();
  // One document per tariff, in the order of the purchase: `before` is Pages and `before + 1` is
  // Days.
  ASSERT_EQ(documents.size(), before + 2);
  EXPECT_EQ(documents[before].at("data").at("name"), "Pages");
  EXPECT_EQ(documents[before].at("data").at("amount"), 30);
  EXPECT_EQ(documents[before + 1].at("data").at("name"), "Days");
  EXPECT_EQ(documents[before + 1].at("email"), "buyer@example.com");

  // Somebody else cannot have it sent, and learns nothing about it.
  auto foreign =
      stack_->Call("POST", "/sendReport", stack_->Token("other"), R"({"id":")" + id + R"("})");
  EXPECT_EQ(foreign.status, 404) << foreign.raw;
  // The same wording an unknown id gets, so the answer does not reveal that the record exists.
  EXPECT_EQ(MessageOf(foreign), "history not found with ID: " + id);
  EXPECT_EQ(stack_->Documents().size(), before + 2);
}

TEST_F(HistoryE2E, AnEmptyMessageIsStoredAsItComes) {
  ASSERT_TRUE(stack_->InsertHistory("", "", "").ok());
  // Nobody's record, of no kind, with no details: stored with its fields empty, not refused
  // and not filled in.
  const auto stored = stack_->StoredHistories("");
  // No other test in this fixture inserts for an empty user id, so the one record found is the one
  // just added.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored[0].ID.empty());
  EXPECT_EQ(stored[0].UserID, "");
  EXPECT_EQ(stored[0].Key, "");
  // Not empty, because InsertHistory() fills in the comment for each request.
  EXPECT_EQ(stored[0].Comment, "reported by a peer");
  EXPECT_EQ(boost::json::value_from(stored[0].RawDetails), "");
  EXPECT_FALSE(stored[0].Deleted);
}

// One caller and query with the expected outcome. `query` is appended to "?type=visit", so a
// non-empty one has to begin with "&".
struct ListCase {
  std::string name;
  std::string caller;
  bool manager;
  std::string query;
  int status;
  std::string owner;  // whose records come back on success
};

class HistoryListE2E : public HistoryE2E, public ::testing::WithParamInterface<ListCase> {};

// Each case inserts both records again into the suite's shared database, so the number returned
// grows from case to case. The test therefore checks whose records come back, not how many.
TEST_P(HistoryListE2E, AccountIDIsForManagersUnlessItIsTheCallersOwn) {
  const auto& c = GetParam();
  ASSERT_TRUE(stack_->InsertHistory("lister", "visit", "lister's").ok());
  ASSERT_TRUE(stack_->InsertHistory("listed", "visit", "listed's").ok());
  auto answer =
      stack_->Call("GET", "/history?type=visit" + c.query, stack_->Token(c.caller, c.manager));
  ASSERT_EQ(answer.status, c.status) << answer.raw;
  if (c.status != 200) {
    EXPECT_THAT(MessageOf(answer), HasSubstr("no access"));
    return;
  }
  for (const auto& record : answer.body.at("records").as_array()) {
    EXPECT_EQ(record.at("userId").as_string(), c.owner);
  }
  // The loop above passes on an empty list, so this check is what proves that the owner's records
  // were found.
  EXPECT_FALSE(answer.body.at("records").as_array().empty());
}

// The callers are not in the auth seed; the test tells the service about them only through the id
// and role in their tokens. An accountID that is present but empty counts as the caller's own,
// like one left out.
INSTANTIATE_TEST_SUITE_P(
    Callers, HistoryListE2E,
    ::testing::Values(
        ListCase{"OwnWithoutAccountID", "lister", false, "", 200, "lister"},
        ListCase{"EmptyAccountIDIsOwn", "lister", false, "&accountID=", 200, "lister"},
        ListCase{"OwnAccountID", "lister", false, "&accountID=lister", 200, "lister"},
        ListCase{"AnotherUsersAccountID", "lister", false, "&accountID=listed", 403, ""},
        ListCase{"ManagerReadsAnyone", "boss", true, "&accountID=listed", 200, "listed"}),
    [](const auto& info) { return info.param.name; });

// A page of 0 and a limit of 1000 are answered, not refused. No test inserts records for `nobody`,
// which gives zero pages and an empty array.
TEST_F(HistoryE2E, PageAndLimitAreNormalised) {
  auto answer = stack_->Call("GET", "/history?page=0&limit=1000", stack_->Token("nobody"));
  ASSERT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(answer.body, boost::json::parse(R"({"totalPages":0,"records":[]})"));
}

TEST_F(HistoryE2E, RecentTariffsOfAUserWithoutPurchasesAreAnEmptyList) {
  auto answer = stack_->Call("GET", "/recent", stack_->Token("nobody"));
  ASSERT_EQ(answer.status, 200) << answer.raw;
  // Compared as text, so neither an empty body nor null would pass for the empty list.
  EXPECT_EQ(answer.raw, "[]");
}

struct LTVCase {
  std::string name;
  std::string body;
  int status;
  std::string message;  // for refusals: a part of it
};

class LTVE2E : public HistoryE2E, public ::testing::WithParamInterface<LTVCase> {};

TEST_P(LTVE2E, Bounds) {
  const auto& c = GetParam();
  auto answer = stack_->Call("POST", "/history/ltv", stack_->Token("buyer"), c.body);
  ASSERT_EQ(answer.status, c.status) << answer.raw;
  if (c.status == 200) {
    // A whole number is required here: a sum written as a string or with a fraction would fail.
    EXPECT_TRUE(answer.body.at("LTV").is_int64());
  } else {
    EXPECT_THAT(answer.raw, HasSubstr(c.message));
  }
}

// A `to` of 0 leaves the window open, so 100 to 0 is accepted although 0 is below 100. Equal
// bounds pass, and 99 after 100 is the nearest refused pair. The value 9300000000000000 fits a
// 64-bit integer but is still refused as a date-time.
INSTANTIATE_TEST_SUITE_P(
    Windows, LTVE2E,
    ::testing::Values(LTVCase{"OpenEnd", R"({"from":100,"to":0})", 200, ""},
                      LTVCase{"EqualBounds", R"({"from":100,"to":100})", 200, ""},
                      LTVCase{"ToBeforeFrom", R"({"from":100,"to":99})", 400,
                              "From timestamp must be less than To timestamp unless To is 0"},
                      LTVCase{"BeyondADateTime", R"({"from":0,"to":9300000000000000})", 400,
                              "cannot be held by a date-time"},
                      LTVCase{"NotAnInteger", R"({"from":1.5,"to":0})", 400, ""},
                      LTVCase{"MissingBound", R"({"from":1})", 400, ""}),
    [](const auto& info) { return info.param.name; });

// `body` tells apart a request with no body (nullopt) from one whose JSON lacks the id.
struct ReportCase {
  std::string name;
  std::optional<std::string> body;
  int status;
  std::string message;
};

class ReportE2E : public HistoryE2E, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportE2E, RefusedRequestsSendNothing) {
  const auto& c = GetParam();
  const auto before = stack_->Documents().size();
  auto answer = stack_->Call("POST", "/sendReport", stack_->Token("buyer"), c.body);
  EXPECT_EQ(answer.status, c.status) << answer.raw;
  EXPECT_THAT(answer.raw, HasSubstr(c.message));
  // The status alone would not show a document sent before the refusal, so the generator's count
  // is compared as well.
  EXPECT_EQ(stack_->Documents().size(), before);
}

// "zzz" cannot be an object id, while the 24 hex digits are well formed but match no record. Both
// give the same 404, so a malformed id is treated as not found, whereas an empty or absent id is a
// 400.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReportE2E,
    ::testing::Values(ReportCase{"NoBody", std::nullopt, 400, "history id is missing"},
                      ReportCase{"EmptyID", R"({"id":""})", 400, "history id is missing"},
                      ReportCase{"NotAnObjectID", R"({"id":"zzz"})", 404,
                                 "history not found with ID: zzz"},
                      ReportCase{"UnknownID", R"({"id":"65f0c0ffee0123456789abcd"})", 404,
                                 "history not found with ID: 65f0c0ffee0123456789abcd"},
                      ReportCase{"NoID", R"({})", 400, ""}),
    [](const auto& info) { return info.param.name; });

// The record exists and belongs to the caller, which leaves its key as the reason for the refusal.
TEST_F(HistoryE2E, ARecordThatIsNotAPurchaseIsNotReported) {
  ASSERT_TRUE(stack_->InsertHistory("buyer", "replenishWallet", "100RUB").ok());
  auto list = stack_->Call("GET", "/history?type=replenishWallet", stack_->Token("buyer"));
  ASSERT_EQ(list.status, 200) << list.raw;
  // This is the only insert with this key for `buyer` in the fixture, so the first record is the
  // one just added.
  const std::string id(list.body.at("records").at(0).at("id").as_string());
  auto answer =
      stack_->Call("POST", "/sendReport", stack_->Token("buyer"), R"({"id":")" + id + R"("})");
  EXPECT_EQ(answer.status, 400) << answer.raw;
  EXPECT_THAT(MessageOf(answer), HasSubstr("invalid history record key <replenishWallet>"));
}

// Uses a stack of its own because it stops the service, which the shared fixture still needs for
// its other tests.
TEST(HistoryShutdownE2E, TheGRPCServerStopsAfterHTTPAndTheProcessExitsCleanly) {
  Stack stack;
  ASSERT_TRUE(stack.InsertHistory("u", "k", "d").ok());
  const auto status = stack.Stop();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::vector<std::string> order;
  for (const auto& entry : stack.Log()) {
    const std::string msg(entry.at("msg").as_string());
    // Other log entries are dropped, and the three kept must then appear once each and in this
    // order: the application, the HTTP server, the gRPC server.
    if (msg == "shutting down app gracefully" || msg == "shutting down server..." ||
        msg == "Shutting down GRPC server...") {
      order.push_back(msg);
    }
  }
  EXPECT_THAT(order,
              ::testing::ElementsAre("shutting down app gracefully", "shutting down server...",
                                     "Shutting down GRPC server..."));
}

}  // namespace
}  // namespace customer
