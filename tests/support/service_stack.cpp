/*
 * Runs one or more service processes against sandbox peers and a database of their own, and makes
 * HTTP calls to them. The constructor brings up the peers first, as their URLs go into the
 * instances' environment, then starts the processes and waits for each to report that it is up.
 * Call and CallOn go through CallPort and have the answer checked against the API document; Admin
 * and the metrics poll skip that check. Terminate and Restart share stopped_, which says whether
 * the running processes have already been signalled.
 */
#include "support/service_stack.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "http/http_test_client.h"
#include "http/openapi.h"
#include "peers/request.h"
#include "support/metrics_text.h"
#include "support/mongo_fixture.h"
#include "support/peer_seeds.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace customer::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIssuer = "e2e-issuer";
constexpr const char* kAudience = "e2e-audience";

// The document is parsed on the first call and kept for the rest of the process. A parse that
// fails throws and leaves the static unset, so the next call tries again.
const http::openapi::Document& APIDocument() {
  static const auto document = [] {
    auto parsed = http::GetSwagger();
    if (!parsed) {
      throw std::runtime_error("the API document does not parse: " + parsed.error().Text());
    }
    return *parsed;
  }();
  return *document;
}

std::filesystem::path WriteSeed(int users, const boost::json::object& money_seed) {
  boost::json::array list;
  // Ids are padded to two digits: three users are user-00, user-01 and user-02, with "manager"
  // added after them.
  for (int i = 0; i < users; ++i) list.push_back(SeedUser(fmt::format("user-{:02}", i)));
  list.push_back(SeedUser("manager"));
  boost::json::object seed{{"auth", {{"users", list}}},
                           {"verification", {{"verifications", boost::json::array{}}}},
                           {"catalogue", {{"tariffs", boost::json::array{}}}},
                           {"currency", {{"rates", {{"RUB", 1}}}}},
                           {"discount", {{"rules", boost::json::array{}}}},
                           {"payment", {{"linkBase", "https://pay.sandbox.local/pay/"}}}};
  // A section given by the test replaces the default one whole. A seed with its own "auth"
  // therefore loses the users listed above.
  for (const auto& [section, value] : money_seed) seed[section] = value;
  return WriteSeedFile(seed, "e2e_seed");
}

}  // namespace

ServiceStack::ServiceStack(Options options)
    : key_(RSAKeyPair::Generate()),
      peers_(WriteSeed(options.users, options.money_seed),
             {"auth", "verification", "catalogue", "currency", "discount", "payment", "control"}),
      database_name_(UniqueName("e2e")) {
  // Runs before an instance is started, so the services find the prepared data from their first
  // read.
  if (options.prepare) options.prepare(Database());
  // The part of the environment the instances share: the same peers, topic, database and token
  // key. Ports are added for each instance below.
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"HTTP_HOST", "127.0.0.1"},
      {"GRPC_HOST", "127.0.0.1"},
      {"ADMIN_HOST", "127.0.0.1"},
      {"AUTH_MICROSERVICE_USER_URL", peers_.BaseURL("auth")},
      {"VERIFICATION_MICROSERVICE_USER_URL", peers_.BaseURL("verification")},
      {"VELTRIN_MICROSERVICE_TARIFF_URL", peers_.BaseURL("catalogue")},
      {"CURRENCY_MICROSERVICE_TRANSLATE_URL", peers_.BaseURL("currency")},
      {"DISCOUNT_MICROSERVICE_GRPC_HOST", peers_.BaseURL("discount")},
      {"PAYMENT_MICROSERVICE_GRPC_HOST", peers_.BaseURL("payment")},
      {"TEMPLATEGEN_MICROSERVICE_URL", "http://127.0.0.1:1/generate"},
      {"JWT_PUBLIC_KEY", key_->PublicPEM()},
      {"JWT_ISSUER", kIssuer},
      {"JWT_AUDIENCE", kAudience},
      {"KAFKA_TOPIC_TARIFF", UniqueName("e2e_tariffs")},
      {"KAFKA_BROKERS", TestKafkaBrokers()},
      {"MONGO_HOST", TestMongoHost()},
      {"MONGO_PORT", TestMongoPort()},
      {"MONGO_USER", ""},
      {"MONGO_PASSWORD", ""},
      {"MONGO_AUTH", "admin"},
      {"MONGO_DB_NAME", database_name_},
  };
  // A count of zero or less still starts one instance.
  for (int i = 0; i < std::max(options.instances, 1); ++i) {
    Instance instance{FreePort(), FreePort(), FreePort(), nullptr, {}, {}};
    auto own = env;
    own["HTTP_PORT"] = std::to_string(instance.http_port);
    own["GRPC_PORT"] = std::to_string(instance.grpc_port);
    own["GRPC_DOMEN"] = fmt::format("127.0.0.1:{}", instance.grpc_port);
    own["ADMIN_PORT"] = std::to_string(instance.admin_port);
    // The test's own settings come last, so they win over the shared ones and over the ports just
    // chosen.
    for (auto& [name, value] : options.env) own[name] = value;
    // The override may have moved the admin port, and Admin and WaitForBackgroundWrites call the
    // number kept in the instance. An empty value leaves that number as it was.
    if (auto admin = own.find("ADMIN_PORT"); admin != own.end() && !admin->second.empty()) {
      instance.admin_port = std::stoi(admin->second);
    }
    instance.service = std::make_unique<ChildProcess>(
        CUSTOMER_SERVICE_BINARY, std::vector<std::string>{}, own,
        std::filesystem::temp_directory_path() / UniqueName("e2e_service"));
    // Kept so that Restart can start the process again with the same settings and ports.
    instance.env = std::move(own);
    instances_.push_back(std::move(instance));
  }
  // Started together, waited for together: the instances come up side by side.
  for (auto& instance : instances_) {
    if (!instance.service->WaitForOutput("waiting for a termination signal", 60s)) {
      ADD_FAILURE() << "the service did not start; stderr:\n" << instance.service->Stderr();
      throw std::runtime_error("service did not start");
    }
  }
}

// The processes are stopped before the drop, as a service still running could write to the
// database and bring it back.
ServiceStack::~ServiceStack() {
  (void)Stop(20s);
  (void)Database().Drop(core::Context::Background());
}

// True when every instance ended in time, whatever its exit status was.
bool ServiceStack::Stop(std::chrono::seconds timeout) { return Terminate(timeout).has_value(); }

std::optional<int> ServiceStack::Terminate(std::chrono::seconds timeout) {
  // Signalled once only: after the process is reaped its pid may belong to another.
  if (!stopped_) {
    for (auto& instance : instances_) instance.service->Signal(SIGTERM);
  }
  stopped_ = true;
  // Every instance is waited for; the answer is the first non-zero exit status, or 0.
  std::optional<int> status = 0;
  for (auto& instance : instances_) {
    // The timeout holds for each instance in turn, so three slow ones may take three times as
    // long.
    const auto ended = instance.service->WaitExit(timeout);
    if (!ended) {
      // Once one instance has overrun, the answer stays empty, though the rest are still waited
      // for. Statuses 0, 3 and 5 give 3; 3, a timeout and 0 give no value.
      status.reset();
    } else if (status && *status == 0) {
      status = *ended;
    }
  }
  return status;
}

void ServiceStack::Kill(int instance) {
  auto& running = instances_.at(instance);
  // A wait of 0 ms asks whether the process has already ended; only a running one is signalled, so
  // a reaped pid is not hit.
  if (!running.service->WaitExit(0ms)) {
    running.service->Signal(SIGKILL);
    (void)running.service->WaitExit(30s);
  }
}

std::optional<int> ServiceStack::WaitExit(int instance, std::chrono::milliseconds timeout) {
  return instances_.at(instance).service->WaitExit(timeout);
}

// Starts the instance again after a hard kill, with `env` laid over its settings. The changes are
// written to the kept environment, so later restarts have them too.
void ServiceStack::Restart(int instance, const std::map<std::string, std::string>& env) {
  Kill(instance);
  auto& running = instances_.at(instance);
  // The old process object is replaced below and its output goes with it, so its stderr is saved
  // first.
  running.earlier_stderr += running.service->Stderr();
  for (const auto& [name, value] : env) {
    // An empty value removes the variable, so the service sees it as unset and not as blank.
    if (value.empty()) {
      running.env.erase(name);
    } else {
      running.env[name] = value;
    }
  }
  running.service = std::make_unique<ChildProcess>(
      CUSTOMER_SERVICE_BINARY, std::vector<std::string>{}, running.env,
      std::filesystem::temp_directory_path() / UniqueName("e2e_service"));
  // Without this, a Terminate that follows an earlier one would send no signal to the new process
  // and only wait for it.
  stopped_ = false;
  if (!running.service->WaitForOutput("waiting for a termination signal", 60s)) {
    ADD_FAILURE() << "the service did not start again; stderr:\n" << running.service->Stderr();
    throw std::runtime_error("service did not start again");
  }
}

// Asks the control peer over HTTP what `peer` has received; an answer other than 200 throws, so a
// failed read is not taken for an empty list.
boost::json::array ServiceStack::Received(const std::string& peer) const {
  const auto url = peers_.BaseURL("control") + "/received/" + peer;
  auto raw =
      peers::MakeRequest(core::Context::Background(), peers::RequestSettings{url, {}, {}, {}});
  if (!raw || raw->StatusCode != 200) throw std::runtime_error("cannot read " + url);
  return boost::json::parse(raw->Body).as_array();
}

std::string ServiceStack::GRPCTarget(int instance) const {
  return fmt::format("127.0.0.1:{}", instances_.at(instance).grpc_port);
}

boost::json::object ServiceStack::ReportPayment(const std::string& outcome, int index) const {
  std::string target = "/payment/report?outcome=" + outcome;
  // A negative index leaves the parameter out of the request; 0 is sent as a real index.
  if (index >= 0) target += "&index=" + std::to_string(index);
  const auto control = peers_.BaseURL("control");
  http::testing::TestConnection connection(
      static_cast<std::uint16_t>(std::stoi(control.substr(control.rfind(':') + 1))));
  connection.Send("POST", target);
  const auto answer = connection.Read();
  if (answer.status != 200) throw std::runtime_error("report refused: " + answer.body);
  return boost::json::parse(answer.body).as_object();
}

storage::Database ServiceStack::Database() const { return SharedTestMongo().Named(database_name_); }

std::string ServiceStack::Token(const std::string& user_id, bool manager) const {
  // The issuer and audience match those in the services' environment, and the key is the private
  // half of the one they were given. The token runs out after an hour.
  boost::json::object claims{
      {"id", user_id}, {"iss", kIssuer}, {"aud", kAudience}, {"exp", std::time(nullptr) + 3600}};
  if (manager) claims["role"] = "manager";
  return SignToken(claims, "RS256", key_.get());
}

Answer ServiceStack::Call(std::string_view method, std::string_view target,
                          const std::string& token, std::optional<std::string> body) const {
  return Call(method, target, token, std::move(body), {});
}

Answer ServiceStack::Admin(std::string_view target) const {
  return CallPort(AdminPort(), "GET", target, {}, std::nullopt, {});
}

// Polls every 20 ms until one pass over the instances finds each of them at zero. An answer other
// than 200 or a metric that is not there counts as not finished, so neither passes for an idle
// service.
bool ServiceStack::WaitForBackgroundWrites(std::chrono::milliseconds timeout) const {
  return WaitFor(
      [this] {
        for (const auto& instance : instances_) {
          const Answer metrics =
              CallPort(instance.admin_port, "GET", "/metrics", {}, std::nullopt, {});
          if (metrics.status != 200) return false;
          const auto pending =
              Sample(ParseSamples(metrics.raw), "customer_background_writes_pending");
          if (!pending || *pending != 0) return false;
        }
        return true;
      },
      timeout, std::chrono::milliseconds(20));
}

Answer ServiceStack::Call(std::string_view method, std::string_view target,
                          const std::string& token, std::optional<std::string> body,
                          const std::map<std::string, std::string>& headers) const {
  // A mismatch with the document is recorded as a test failure, but the answer is still returned
  // and the test goes on.
  auto answer = CallPort(Port(), method, target, token, std::move(body), headers);
  ExpectDocumented(method, target, answer.status, answer.raw);
  return answer;
}

Answer ServiceStack::CallOn(int instance, std::string_view method, std::string_view target,
                            const std::string& token, std::optional<std::string> body) const {
  // `at` throws for an instance number out of range before a request is made.
  auto answer =
      CallPort(instances_.at(instance).http_port, method, target, token, std::move(body), {});
  ExpectDocumented(method, target, answer.status, answer.raw);
  return answer;
}

// Makes one blocking request on a connection of its own, so calls share no state. Failures to
// connect, write or read throw; an HTTP error status is returned as an ordinary answer.
Answer CallPort(int port, std::string_view method, std::string_view target,
                const std::string& token, std::optional<std::string> body,
                const std::map<std::string, std::string>& headers) {
  namespace beast_http = boost::beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  // 11 is Beast's way to write HTTP/1.1.
  beast_http::request<beast_http::string_body> request(beast_http::string_to_verb(method), target,
                                                       11);
  request.set(beast_http::field::host, "127.0.0.1");
  if (!token.empty()) request.set(beast_http::field::authorization, "Bearer " + token);
  for (const auto& [name, value] : headers) request.set(name, value);
  if (body) {
    request.set(beast_http::field::content_type, "application/json");
    request.body() = *body;
  }
  // Sets the length header from the body, so it has to come after the body is filled in.
  request.prepare_payload();
  beast_http::write(socket, request);
  boost::beast::flat_buffer buffer;
  beast_http::response_parser<beast_http::string_body> parser;
  // The parser's default limit would turn a large answer into a read error.
  parser.body_limit(boost::none);
  beast_http::read(socket, buffer, parser);
  const auto& response = parser.get();
  Answer answer{static_cast<int>(response.result_int()), nullptr, response.body()};
  for (const auto& field : response) {
    std::string name(field.name_string());
    // Header names keep no fixed case on the wire, so they are stored in lower case and a test
    // looks up "content-type".
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    answer.headers.emplace(std::move(name), std::string(field.value()));
  }
  if (!answer.raw.empty()) {
    // With an error code the parse does not throw: a body that is no JSON, such as the metrics
    // text, leaves `body` null while `raw` keeps the text.
    boost::system::error_code ec;
    answer.body = boost::json::parse(answer.raw, ec);
  }
  return answer;
}

// Adds a test failure when an answer differs from what the API document says of that operation. It
// does not throw, so the caller still gets its answer.
void ExpectDocumented(std::string_view method, std::string_view target, int status,
                      std::string_view raw) {
  // The query is cut off before the lookup: "/a?b=1" is sought as "/a". Without a '?' the find
  // gives npos and the target stays whole.
  const auto match = APIDocument().FindOperation(method, target.substr(0, target.find('?')));
  // A route the document does not know is not checked.
  if (!match) return;
  // Stays unset for an empty body, so the check gets a null pointer and can tell "no body" from a
  // JSON null.
  std::optional<boost::json::value> body;
  if (!raw.empty()) {
    boost::system::error_code ec;
    body = boost::json::parse(raw, ec);
    if (ec) {
      ADD_FAILURE() << method << " " << target << " answered " << status
                    << " with a body that is no JSON: " << raw;
      return;
    }
  }
  if (auto problem =
          http::openapi::CheckResponse(*match->operation, status, body ? &*body : nullptr)) {
    ADD_FAILURE() << "answer not as documented: " << *problem;
  }
}

// Names the parameterised cases: 1 gives OneInstance, 2 gives TwoInstances and 3 gives 3Instances.
std::string InstancesName(const ::testing::TestParamInfo<int>& info) {
  return info.param == 1
             ? "OneInstance"
             : fmt::format("{}Instances", info.param == 2 ? "Two" : std::to_string(info.param));
}

// The list of key and value pairs becomes a JSON object, which a test can compare with an answer's
// `body`.
boost::json::value ErrorBody(int status, std::string_view message) {
  return {{"statusCode", status}, {"message", message}};
}

// Gives an empty string when the body is no object or has no "message"; a message that is not a
// string throws.
std::string MessageOf(const Answer& answer) {
  if (!answer.body.is_object() || !answer.body.as_object().contains("message")) return {};
  return std::string(answer.body.at("message").as_string());
}

}  // namespace customer::testing
