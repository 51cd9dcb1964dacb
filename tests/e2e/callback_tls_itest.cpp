// The payment callbacks behind client certificates: the service requires TLS with a client
// certificate of the gateway's CA, the gateway stand-in reports a payment over it and the
// wallet is credited, while a client with a certificate of another CA, one without any and a
// plaintext one reach nothing.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "callback/service.grpc.pb.h"
#include "support/child_process.h"
#include "support/mongo_fixture.h"
#include "support/payment_delivery.h"
#include "support/peer_seeds.h"
#include "support/sandbox_peers.h"
#include "support/service_stack.h"
#include "support/test_env.h"
#include "support/tls_files.h"
#include "support/token_signer.h"

namespace customer {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// The seed, the token and the forged event all use this one id, so a forged credit would land on
// the same wallet that the last checks read.
constexpr const char* kUser = "tls-user";

std::filesystem::path WriteSeed() {
  const boost::json::object seed{
      {"auth", {{"users", boost::json::array{testing::SeedUser(kUser)}}}},
      {"currency", {{"rates", {{"RUB", 1}}}}},
      {"payment", {{"linkBase", "https://pay.sandbox.local/pay/"}}}};
  return testing::WriteSeedFile(seed, "tls_seed");
}

// The stand-ins, with the gateway calling back over TLS with `files`' client certificate.
class GatewayWithCertificate {
 public:
  explicit GatewayWithCertificate(const testing::TLSFiles& files) {
    const std::vector<std::string> args = {"--seed",
                                           WriteSeed().string(),
                                           "--auth-port",
                                           "0",
                                           "--currency-port",
                                           "0",
                                           "--payment-port",
                                           "0",
                                           "--control-port",
                                           "0",
                                           "--callback-tls-cert",
                                           files.Path("client.pem"),
                                           "--callback-tls-key",
                                           files.Path("client.key"),
                                           "--callback-tls-ca",
                                           files.Path("ca.pem")};
    process_ = std::make_unique<ChildProcess>(
        testing::SandboxPeers::Binary().string(), args, std::map<std::string, std::string>{},
        std::filesystem::temp_directory_path() / testing::UniqueName("tls_peers"));
    // The output must hold all the addresses before it is parsed, since it is read just once. A
    // constructor cannot use ASSERT, so a failed start is thrown, with the child's stderr as the
    // reason.
    if (!process_->WaitForOutput("ready\n", 20s)) {
      throw std::runtime_error("sandbox-peers did not come up: " + process_->Stderr());
    }
    std::istringstream lines(process_->Stdout());
    std::string word, peer, url;
    while (lines >> word) {
      if (word == "listening" && lines >> peer >> url) urls_[peer] = url;
    }
  }
  // Asks the process to stop and gives it up to 10 seconds to exit; the exit result is dropped, so
  // a slow stop does not fail the test here.
  ~GatewayWithCertificate() {
    process_->Signal(SIGTERM);
    (void)process_->WaitExit(10s);
  }
  // Throws std::out_of_range for a peer that printed no `listening` line.
  [[nodiscard]] std::string URL(const std::string& peer) const { return urls_.at(peer); }
  [[nodiscard]] int ControlPort() const {
    const auto control = URL("control");
    return std::stoi(control.substr(control.rfind(':') + 1));
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  // Peer name to printed URL, filled once in the constructor and only read afterwards.
  std::map<std::string, std::string> urls_;
};

TEST(CallbackTLSE2E, OnlyAClientWithTheGatewaysCertificateIsCredited) {
  // Declared before both child processes, which are given paths into it, so it is destroyed after
  // them.
  testing::TLSFiles files;
  GatewayWithCertificate peers(files);
  // The service gets only the public half; the test signs its token with the private one.
  const auto key = testing::RSAKeyPair::Generate();
  const int http_port = testing::FreePort();
  const int grpc_port = testing::FreePort();
  const std::string grpc_target = fmt::format("127.0.0.1:{}", grpc_port);
  const std::string database = testing::UniqueName("tls_e2e");
  ChildProcess service(CUSTOMER_SERVICE_BINARY, {},
                       {{"PATH", "/usr/bin:/bin"},
                        {"HTTP_HOST", "127.0.0.1"},
                        {"HTTP_PORT", std::to_string(http_port)},
                        {"GRPC_HOST", "127.0.0.1"},
                        {"GRPC_PORT", std::to_string(grpc_port)},
                        {"GRPC_DOMEN", grpc_target},
                        {"GRPC_TLS_CERT_FILE", files.Path("server.pem")},
                        {"GRPC_TLS_KEY_FILE", files.Path("server.key")},
                        {"GRPC_TLS_CLIENT_CA_FILE", files.Path("ca.pem")},
                        {"ADMIN_PORT", ""},
                        {"AUTH_MICROSERVICE_USER_URL", peers.URL("auth")},
                        {"VERIFICATION_MICROSERVICE_USER_URL", "http://127.0.0.1:1/verification"},
                        {"VELTRIN_MICROSERVICE_TARIFF_URL", "http://127.0.0.1:1/tariff"},
                        {"CURRENCY_MICROSERVICE_TRANSLATE_URL", peers.URL("currency")},
                        {"DISCOUNT_MICROSERVICE_GRPC_HOST", "127.0.0.1:1"},
                        {"PAYMENT_MICROSERVICE_GRPC_HOST", peers.URL("payment")},
                        {"TEMPLATEGEN_MICROSERVICE_URL", "http://127.0.0.1:1/generate"},
                        {"JWT_PUBLIC_KEY", key->PublicPEM()},
                        {"JWT_ISSUER", "tls-issuer"},
                        {"JWT_AUDIENCE", "tls-audience"},
                        {"KAFKA_TOPIC_TARIFF", testing::UniqueName("tls_tariffs")},
                        {"KAFKA_BROKERS", testing::TestKafkaBrokers()},
                        {"MONGO_HOST", testing::TestMongoHost()},
                        {"MONGO_PORT", testing::TestMongoPort()},
                        {"MONGO_USER", ""},
                        {"MONGO_PASSWORD", ""},
                        {"MONGO_AUTH", "admin"},
                        {"MONGO_DB_NAME", database}},
                       std::filesystem::temp_directory_path() / testing::UniqueName("tls_service"));
  // Calls made before this line appears could find no listener yet. Without a running service
  // nothing below makes sense, hence ASSERT.
  ASSERT_TRUE(service.WaitForOutput("waiting for a termination signal", 60s)) << service.Stderr();

  // Issuer and audience must equal JWT_ISSUER and JWT_AUDIENCE above, and `id` must be the seeded
  // user. The token lasts an hour, far longer than the test's waits.
  const std::string token = testing::SignToken({{"id", kUser},
                                                {"iss", "tls-issuer"},
                                                {"aud", "tls-audience"},
                                                {"exp", std::time(nullptr) + 3600}},
                                               "RS256", key.get());
  const auto call = [&](std::string_view method, std::string_view target,
                        std::optional<std::string> body = std::nullopt) {
    return testing::CallPort(http_port, method, target, token, std::move(body), {});
  };
  ASSERT_EQ(call("POST", "/account").status, 200);
  const auto link = call("POST", "/wallet",
                         R"({"type":"qiwi","currency":"RUB","amount":25000,
                             "phoneNumber":"+79001234567"})");
  ASSERT_EQ(link.status, 200) << link.raw;

  // The gateway reports the payment over TLS with its certificate.
  const auto report =
      testing::CallPort(peers.ControlPort(), "POST", "/payment/report?outcome=success", {}, "", {});
  ASSERT_EQ(report.status, 200) << report.raw;
  const auto& deliveries = report.body.at("deliveries").as_array();
  // Exactly one delivery is expected, and the check also guards the index on the next line.
  ASSERT_EQ(deliveries.size(), 1u) << report.raw;
  EXPECT_EQ(deliveries[0].at("status"), "OK") << report.raw;

  // Others try the same with a payment of their own making.
  const auto forged = testing::PaymentEvent(kUser, "forged-1", 1'000'000);
  // Every TLS client trusts the right CA for the server's certificate, so a failure comes from
  // what the client presents. An empty name sets neither key nor certificate.
  const auto tls = [&](const std::string& client) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = files.Read("ca.pem");
    if (!client.empty()) {
      options.pem_private_key = files.Read(client + ".key");
      options.pem_cert_chain = files.Read(client + ".pem");
    }
    return grpc::SslCredentials(options);
  };
  struct Client {
    std::string name;
    std::shared_ptr<grpc::ChannelCredentials> credentials;
  };
  const Client clients[] = {
      {"certificate of another CA", tls("rogue")},
      {"no certificate", tls("")},
      {"plaintext", grpc::InsecureChannelCredentials()},
  };
  for (const auto& client : clients) {
    auto stub = payment_callback::PaymentCallbackService::NewStub(
        grpc::CreateChannel(grpc_target, client.credentials));
    grpc::ClientContext context;
    // Bounds the call: a server that left the client hanging would end in DEADLINE_EXCEEDED and
    // fail the check instead of blocking the test.
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    google::protobuf::Empty empty;
    const auto status = stub->OnSuccess(&context, forged, &empty);
    // UNAVAILABLE is what gRPC reports when no usable connection comes about, as opposed to an
    // answer from the handler.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE)
        << client.name << ": " << status.error_message();
  }

  // Read after all three attempts, so a forged event that got through despite its status would
  // show as another balance or payment id.
  const auto account = call("GET", "/account");
  ASSERT_EQ(account.status, 200) << account.raw;
  EXPECT_EQ(account.body.at("wallet").at("money"), 25000);
  EXPECT_EQ(account.body.at("wallet").at("lastPaymentId"), "sandbox-payment-1");

  service.Signal(SIGTERM);
  // The service must have exited before its database is dropped, or it could still write to it.
  // Exit code 0 also shows that the refused connections did not spoil an orderly stop.
  EXPECT_EQ(service.WaitExit(20s), std::optional<int>(0)) << service.Stderr();
  (void)testing::SharedTestMongo().Named(database).Drop(core::Context::Background());
}

}  // namespace
}  // namespace customer
