// The gRPC frame over loopback: the call log, recovery, registration, binding, TLS with client
// certificates and the graceful stop, with controllers of the test's own making.
#include "grpc/server.h"

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "callback/service.grpc.pb.h"
#include "customer/service.grpc.pb.h"
#include "support/mongo_fixture.h"
#include "support/test_env.h"

namespace customer::grpc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class FakeCustomer final : public CustomerServiceHandler {
 public:
  std::function<::grpc::Status(const core::Context&, const ::customer::History&)> handle =
      [](const core::Context&, const ::customer::History&) { return ::grpc::Status::OK; };
  std::atomic<int> calls{0};

  ::grpc::Status InsertHistory(const core::Context& ctx,
                               const ::customer::History& request) override {
    ++calls;
    return handle(ctx, request);
  }
};

// Entries whose message starts with `prefix`.
std::vector<boost::json::object> EntriesStartingWith(const testing::StoreLog& log,
                                                     std::string_view prefix) {
  std::vector<boost::json::object> found;
  for (auto& entry : log.Entries()) {
    if (entry.at("msg").as_string().starts_with(prefix)) found.push_back(entry);
  }
  return found;
}

class GRPCServerTest : public ::testing::Test {
 protected:
  void SetUp() override { handler_ = std::make_shared<FakeCustomer>(); }

  void TearDown() override {
    if (server_) (void)server_->Stop(core::Context::WithTimeout(core::Context::Background(), 2s));
    if (run_.joinable()) run_.join();
  }

  // A server with the fake customer controller on a free port of 127.0.0.1.
  core::Status Start(GRPCSettings settings = {}) {
    auto created = NewGRPC(log_.Logger());
    if (!created) return core::Fail(created.error());
    server_ = std::move(*created);
    server_->Register(Handlers{.PaymentController = nullptr, .CustomerController = handler_});
    settings.Host = "127.0.0.1";
    if (settings.Port.empty()) settings.Port = "0";
    auto listening = server_->Listen(settings);
    if (!listening) return listening;
    run_ = std::thread([this] { server_->Run(); });
    return {};
  }

  std::string Target() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  std::shared_ptr<::grpc::Channel> Plaintext() const {
    return ::grpc::CreateChannel(Target(), ::grpc::InsecureChannelCredentials());
  }

  ::grpc::Status Insert(const std::shared_ptr<::grpc::Channel>& channel,
                        std::optional<std::chrono::seconds> deadline = 5s) const {
    auto stub = ::customer::CustomerService::NewStub(channel);
    ::grpc::ClientContext context;
    if (deadline) context.set_deadline(std::chrono::system_clock::now() + *deadline);
    ::customer::History request;
    request.set_userid("u-1");
    ::google::protobuf::Empty response;
    return stub->InsertHistory(&context, request, &response);
  }

  testing::StoreLog log_;
  std::shared_ptr<FakeCustomer> handler_;
  std::unique_ptr<GRPC> server_;
  std::thread run_;
};

TEST_F(GRPCServerTest, NewGRPCRefusesAMissingLogger) {
  auto created = NewGRPC(nullptr);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().IsType(core::ErrInvalidArgs));
  EXPECT_EQ(created.error().Text(), "Logger is nil on <NewGRPC>");
}

TEST_F(GRPCServerTest, ASuccessfulCallLogsOneInfoEntryWithTheCallsFields) {
  ASSERT_TRUE(Start().has_value());
  ASSERT_TRUE(Insert(Plaintext(), std::nullopt).ok());

  const auto entries = EntriesStartingWith(log_, "finished ");
  ASSERT_EQ(entries.size(), 1u);
  const auto& entry = entries[0];
  EXPECT_EQ(entry.at("msg"), "finished unary call with code OK");
  EXPECT_EQ(entry.at("level"), "info");
  EXPECT_EQ(entry.at("system"), "grpc");
  EXPECT_EQ(entry.at("span.kind"), "server");
  EXPECT_EQ(entry.at("grpc.service"), "customer.CustomerService");
  EXPECT_EQ(entry.at("grpc.method"), "InsertHistory");
  EXPECT_EQ(entry.at("grpc.code"), "OK");
  EXPECT_TRUE(entry.at("grpc.time_ms").is_number());
  EXPECT_TRUE(models::ParseRFC3339(entry.at("grpc.start_time").as_string()).has_value());
  EXPECT_FALSE(entry.contains("grpc.request.deadline"));
  EXPECT_FALSE(entry.contains("error"));
  EXPECT_TRUE(log_.Find("Starting GRPC Server").is_object());
}

TEST_F(GRPCServerTest, TheCallersDeadlineReachesTheLogAndTheHandlersContext) {
  std::optional<std::chrono::milliseconds> remaining;
  handler_->handle = [&](const core::Context& ctx, const ::customer::History&) {
    remaining = ctx.Remaining();
    return ::grpc::Status::OK;
  };
  ASSERT_TRUE(Start().has_value());
  ASSERT_TRUE(Insert(Plaintext(), 30s).ok());

  const auto entries = EntriesStartingWith(log_, "finished ");
  ASSERT_EQ(entries.size(), 1u);
  const auto deadline = models::ParseRFC3339(entries[0].at("grpc.request.deadline").as_string());
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GT(*deadline, models::Now() + 20s);
  ASSERT_TRUE(remaining.has_value());
  EXPECT_GT(*remaining, 20s);
  // The wire carries the timeout in coarse units, so it may arrive a little longer.
  EXPECT_LE(*remaining, 31s);
}

struct CodeCase {
  ::grpc::StatusCode code;
  std::string name;
  std::string level;
};

class GRPCCallLevelTest : public GRPCServerTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(GRPCCallLevelTest, AFailedCallIsLoggedAtTheLevelOfItsCode) {
  const auto& c = GetParam();
  handler_->handle = [&](const core::Context&, const ::customer::History&) {
    return ::grpc::Status(c.code, "because");
  };
  ASSERT_TRUE(Start().has_value());
  const auto status = Insert(Plaintext());
  EXPECT_EQ(status.error_code(), c.code);

  const auto entries = EntriesStartingWith(log_, "finished ");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("msg").as_string(), "finished unary call with code " + c.name);
  EXPECT_EQ(entries[0].at("level").as_string(), c.level);
  EXPECT_EQ(entries[0].at("grpc.code").as_string(), c.name);
  EXPECT_EQ(entries[0].at("error"), "because");
}

INSTANTIATE_TEST_SUITE_P(
    Codes, GRPCCallLevelTest,
    ::testing::Values(CodeCase{::grpc::StatusCode::CANCELLED, "Canceled", "info"},
                      CodeCase{::grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument", "info"},
                      CodeCase{::grpc::StatusCode::NOT_FOUND, "NotFound", "info"},
                      CodeCase{::grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists", "info"},
                      CodeCase{::grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated", "info"},
                      CodeCase{::grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded", "warn"},
                      CodeCase{::grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied", "warn"},
                      CodeCase{::grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted", "warn"},
                      CodeCase{::grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition",
                               "warn"},
                      CodeCase{::grpc::StatusCode::ABORTED, "Aborted", "warn"},
                      CodeCase{::grpc::StatusCode::OUT_OF_RANGE, "OutOfRange", "warn"},
                      CodeCase{::grpc::StatusCode::UNAVAILABLE, "Unavailable", "warn"},
                      CodeCase{::grpc::StatusCode::UNKNOWN, "Unknown", "error"},
                      CodeCase{::grpc::StatusCode::UNIMPLEMENTED, "Unimplemented", "error"},
                      CodeCase{::grpc::StatusCode::INTERNAL, "Internal", "error"},
                      CodeCase{::grpc::StatusCode::DATA_LOSS, "DataLoss", "error"}),
    [](const auto& info) { return info.param.name; });

TEST_F(GRPCServerTest, AnExceptionInAHandlerAnswersInternalWithItsTextAndTheServerGoesOn) {
  handler_->handle = [](const core::Context&,
                        const ::customer::History& request) -> ::grpc::Status {
    if (request.userid() == "u-1") throw std::runtime_error("handler blew up");
    return ::grpc::Status::OK;
  };
  ASSERT_TRUE(Start().has_value());
  const auto channel = Plaintext();

  const auto failed = Insert(channel);
  EXPECT_EQ(failed.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.error_message(), "handler blew up");
  const auto internal = log_.Find("finished unary call with code Internal");
  ASSERT_TRUE(internal.is_object());
  EXPECT_EQ(internal.at("level"), "error");
  EXPECT_EQ(internal.at("error"), "handler blew up");

  handler_->handle = [](const core::Context&, const ::customer::History&) {
    return ::grpc::Status::OK;
  };
  EXPECT_TRUE(Insert(channel).ok());
  EXPECT_EQ(handler_->calls.load(), 2);
}

TEST_F(GRPCServerTest, AnUnregisteredServiceIsUnimplementedAndNotLogged) {
  ASSERT_TRUE(Start().has_value());
  auto stub = ::payment_callback::PaymentCallbackService::NewStub(Plaintext());
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  ::google::protobuf::Empty response;
  const auto status = stub->OnSuccess(&context, ::payment_callback::Event(), &response);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(EntriesStartingWith(log_, "finished ").empty());
}

TEST_F(GRPCServerTest, PlaintextServingIsAnnouncedWithAWarning) {
  ASSERT_TRUE(Start().has_value());
  bool warned = false;
  for (const auto& entry : log_.Entries()) {
    if (entry.at("level") == "warn" &&
        entry.at("msg").as_string().starts_with("GRPC server serves plaintext")) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(GRPCServerTest, APortAlreadyTakenFailsListen) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();

  const auto started = Start(GRPCSettings{.Port = std::to_string(port)});
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().Text(), HasSubstr(std::to_string(port)));
  EXPECT_TRUE(log_.Find("GRPC Listen error").is_object());
  server_.reset();
}

TEST_F(GRPCServerTest, StopWaitsForARunningCallThenSaysSo) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  handler_->handle = [&](const core::Context&, const ::customer::History&) {
    entered.set_value();
    released.wait();
    return ::grpc::Status::OK;
  };
  ASSERT_TRUE(Start().has_value());
  auto call = std::async(std::launch::async, [this] { return Insert(Plaintext()); });
  entered.get_future().wait();

  auto stopped = std::async(std::launch::async, [this] {
    return server_->Stop(core::Context::WithTimeout(core::Context::Background(), 10s));
  });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(log_.Find("Shutting down GRPC server...").is_object());

  release.set_value();
  EXPECT_TRUE(stopped.get().has_value());
  EXPECT_TRUE(call.get().ok());
  const auto entries = log_.Entries();
  std::vector<std::string> order;
  for (const auto& entry : entries) {
    const std::string msg(entry.at("msg").as_string());
    if (msg.starts_with("finished ") || msg == "Shutting down GRPC server...") order.push_back(msg);
  }
  EXPECT_THAT(order, ::testing::ElementsAre("finished unary call with code OK",
                                            "Shutting down GRPC server..."));
}

TEST_F(GRPCServerTest, AStopOutOfTimeCancelsTheCallsStillRunning) {
  std::promise<void> entered;
  std::atomic<bool> cancelled{false};
  handler_->handle = [&](const core::Context& ctx, const ::customer::History&) {
    entered.set_value();
    cancelled = ctx.WaitFor(20s);
    return ::grpc::Status(::grpc::StatusCode::CANCELLED, "gave up");
  };
  ASSERT_TRUE(Start().has_value());
  auto call = std::async(std::launch::async, [this] { return Insert(Plaintext(), 30s); });
  entered.get_future().wait();

  const auto started = std::chrono::steady_clock::now();
  auto stopped = server_->Stop(core::Context::WithTimeout(core::Context::Background(), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "failed to shutdown grpc server: context deadline exceeded");
  EXPECT_TRUE(cancelled.load());
  EXPECT_FALSE(call.get().ok());
  EXPECT_TRUE(log_.Find("Shutting down GRPC server...").is_object());
}

// Certificates made for one test by the openssl command line tool: a CA, a server certificate
// for localhost, a client certificate the CA signed and one it did not.
class TLSFiles {
 public:
  TLSFiles() : dir_(std::filesystem::temp_directory_path() / testing::UniqueName("grpc_tls")) {
    std::filesystem::create_directories(dir_);
    const std::string script = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key; key server.key; key client.key; key rogue.key
openssl req -x509 -new -key ca.key -out ca.pem -days 1 -subj /CN=test-ca
openssl req -new -key server.key -out server.csr -subj /CN=localhost
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile server.ext -out server.pem 2>/dev/null
openssl req -new -key client.key -out client.csr -subj /CN=test-client
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out client.pem 2>/dev/null
openssl req -x509 -new -key rogue.key -out rogue.pem -days 1 -subj /CN=rogue
)";
    std::ofstream(dir_ / "make.sh") << script;
    const std::string command = "cd '" + dir_.string() + "' && sh make.sh";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
  }
  ~TLSFiles() { std::filesystem::remove_all(dir_); }

  [[nodiscard]] std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  [[nodiscard]] std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path dir_;
};

class GRPCTLSTest : public GRPCServerTest {
 protected:
  GRPCSettings TLSSettings() const {
    return GRPCSettings{.TLSCertFile = files_.Path("server.pem"),
                        .TLSKeyFile = files_.Path("server.key"),
                        .TLSClientCAFile = files_.Path("ca.pem")};
  }

  // A TLS channel trusting the test CA, presenting `client` ("client", "rogue") or no
  // certificate when empty.
  std::shared_ptr<::grpc::Channel> TLS(const std::string& client) const {
    ::grpc::SslCredentialsOptions options;
    options.pem_root_certs = files_.Read("ca.pem");
    if (!client.empty()) {
      options.pem_private_key = files_.Read(client + ".key");
      options.pem_cert_chain = files_.Read(client + ".pem");
    }
    ::grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    return ::grpc::CreateCustomChannel(Target(), ::grpc::SslCredentials(options), args);
  }

  TLSFiles files_;
};

TEST_F(GRPCTLSTest, AClientWithACertificateOfTheCAIsServed) {
  ASSERT_TRUE(Start(TLSSettings()).has_value());
  EXPECT_TRUE(Insert(TLS("client")).ok());
  EXPECT_EQ(handler_->calls.load(), 1);
  for (const auto& entry : log_.Entries()) {
    EXPECT_FALSE(entry.at("msg").as_string().starts_with("GRPC server serves plaintext"));
  }
}

struct RefusedClient {
  std::string name;
  std::string certificate;  // "" for none, "plaintext" for no TLS at all
};

class GRPCTLSRefusalTest : public GRPCTLSTest,
                           public ::testing::WithParamInterface<RefusedClient> {};

TEST_P(GRPCTLSRefusalTest, ClientsWithoutACertificateOfTheCAAreRefused) {
  ASSERT_TRUE(Start(TLSSettings()).has_value());
  const auto& c = GetParam();
  const auto channel = c.certificate == "plaintext" ? Plaintext() : TLS(c.certificate);
  const auto status = Insert(channel, 5s);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_EQ(handler_->calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, GRPCTLSRefusalTest,
                         ::testing::Values(RefusedClient{"Plaintext", "plaintext"},
                                           RefusedClient{"NoCertificate", ""},
                                           RefusedClient{"CertificateOfAnotherCA", "rogue"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(GRPCTLSTest, IncompleteOrUnreadableTLSSettingsFailListen) {
  auto partial = TLSSettings();
  partial.TLSClientCAFile.clear();
  auto started = Start(partial);
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().Text(), HasSubstr("GRPC_TLS_CLIENT_CA_FILE"));
  server_.reset();

  auto missing = TLSSettings();
  missing.TLSKeyFile = files_.Path("no-such.key");
  started = Start(missing);
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().Text(), HasSubstr("no-such.key"));
  EXPECT_TRUE(log_.Find("GRPC Listen error").is_object());
  server_.reset();
}

}  // namespace
}  // namespace customer::grpc
