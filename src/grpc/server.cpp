#include "grpc/server.h"

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "callback/service.grpc.pb.h"
#include "customer/service.grpc.pb.h"
#include "core/mutex.h"
#include "grpc/call_log.h"
#include "models/timestamp.h"

namespace customer::grpc {
namespace {

using namespace std::chrono_literals;

// Time a new connection gets to finish its transport (and TLS) set-up.
constexpr int kConnectionTimeoutMs = 5000;
// Bounds the threads that serve calls, so a flood of calls queues instead of spawning
// threads without end.
constexpr int kMaxThreads = 64;
// TLS files are certificates and keys, never large.
constexpr std::streamsize kMaxPEMBytes = 1 << 20;

core::Result<std::string> ReadPEM(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return core::Fail(fmt::format("failed to read the gRPC TLS {} file \"{}\"", what, path),
                      core::ErrInvalidArgs);
  }
  std::string text(static_cast<std::size_t>(kMaxPEMBytes) + 1, '\0');
  in.read(text.data(), kMaxPEMBytes + 1);
  const auto read = in.gcount();
  if (read > kMaxPEMBytes || read == 0) {
    return core::Fail(fmt::format("the gRPC TLS {} file \"{}\" is empty or too large", what, path),
                      core::ErrInvalidArgs);
  }
  text.resize(static_cast<std::size_t>(read));
  return text;
}

// Plaintext when none of the TLS files is set; TLS with a required, CA-verified client
// certificate when all are; anything in between is a mistake of the deployment.
core::Result<std::shared_ptr<::grpc::ServerCredentials>> Credentials(const GRPCSettings& s,
                                                                     bool& plaintext) {
  const int set = static_cast<int>(!s.TLSCertFile.empty()) +
                  static_cast<int>(!s.TLSKeyFile.empty()) +
                  static_cast<int>(!s.TLSClientCAFile.empty());
  plaintext = set == 0;
  if (plaintext) return ::grpc::InsecureServerCredentials();
  if (set != 3) {
    return core::Fail(
        "gRPC TLS needs GRPC_TLS_CERT_FILE, GRPC_TLS_KEY_FILE and GRPC_TLS_CLIENT_CA_FILE "
        "together",
        core::ErrInvalidArgs);
  }
  auto cert = ReadPEM(s.TLSCertFile, "certificate");
  if (!cert) return core::Fail(cert.error());
  auto key = ReadPEM(s.TLSKeyFile, "key");
  if (!key) return core::Fail(key.error());
  auto ca = ReadPEM(s.TLSClientCAFile, "client CA");
  if (!ca) return core::Fail(ca.error());
  ::grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = std::move(*ca);
  options.pem_key_cert_pairs.push_back({std::move(*key), std::move(*cert)});
  return ::grpc::SslServerCredentials(options);
}

}  // namespace

// The calls in progress, so a stop that runs out of time can cancel their contexts.
class CallTracker {
 public:
  std::uint64_t Add(const core::Context& ctx) EXCLUDES(mutex_) {
    core::MutexLock lock(mutex_);
    const auto id = next_++;
    calls_.emplace(id, ctx);
    return id;
  }
  void Remove(std::uint64_t id) EXCLUDES(mutex_) {
    core::MutexLock lock(mutex_);
    calls_.erase(id);
  }
  std::size_t CancelAll() EXCLUDES(mutex_) {
    core::MutexLock lock(mutex_);
    for (const auto& [id, ctx] : calls_) ctx.Cancel();
    return calls_.size();
  }

 private:
  core::Mutex mutex_;
  std::uint64_t next_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::uint64_t, core::Context> calls_ GUARDED_BY(mutex_);
};

struct GRPC::Impl {
  core::LoggerPtr logger;
  core::Metrics* metrics = nullptr;
  std::vector<std::unique_ptr<::grpc::Service>> services;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
  CallTracker tracker;

  // Logging outside, recovery inside, around one unary handler.
  template <typename Handler>
  ::grpc::Status Unary(::grpc::ServerContext* server_ctx, std::string_view service,
                       std::string_view method, Handler&& handler) {
    const auto started = std::chrono::steady_clock::now();
    CallLog log(*logger, service, method, server_ctx->deadline());
    const auto deadline = log.Deadline();
    const auto ctx =
        deadline ? core::Context::WithDeadline(
                       core::Context::Background(),
                       core::Context::Clock::now() + (*deadline - std::chrono::system_clock::now()))
                 : core::Context::WithCancel(core::Context::Background());
    const auto id = tracker.Add(ctx);
    ::grpc::Status status = Recover([&] { return handler(ctx); });
    tracker.Remove(id);
    log.Finish(status);
    if (metrics)
      metrics->GrpcCall(method, status.error_code(), std::chrono::steady_clock::now() - started);
    return status;
  }

  template <typename Handler>
  static ::grpc::Status Recover(Handler&& handler) {
    try {
      return handler();
    } catch (const std::exception& e) {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, e.what());
    } catch (...) {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, "unknown exception");
    }
  }
};

namespace {

class PaymentCallbackService final : public ::payment_callback::PaymentCallbackService::Service {
 public:
  PaymentCallbackService(GRPC::Impl& impl, std::shared_ptr<PaymentCallbackServiceHandler> handler)
      : impl_(impl), handler_(std::move(handler)) {}

  ::grpc::Status OnSuccess(::grpc::ServerContext* context, const ::payment_callback::Event* request,
                           ::google::protobuf::Empty* /*response*/) override {
    return impl_.Unary(context, kService, "OnSuccess", [&](const core::Context& ctx) {
      return handler_->OnSuccess(ctx, *request);
    });
  }
  ::grpc::Status OnFailure(::grpc::ServerContext* context, const ::payment_callback::Event* request,
                           ::google::protobuf::Empty* /*response*/) override {
    return impl_.Unary(context, kService, "OnFailure", [&](const core::Context& ctx) {
      return handler_->OnFailure(ctx, *request);
    });
  }

 private:
  static constexpr std::string_view kService = "payment_callback.PaymentCallbackService";
  GRPC::Impl& impl_;
  std::shared_ptr<PaymentCallbackServiceHandler> handler_;
};

class CustomerService final : public ::customer::CustomerService::Service {
 public:
  CustomerService(GRPC::Impl& impl, std::shared_ptr<CustomerServiceHandler> handler)
      : impl_(impl), handler_(std::move(handler)) {}

  ::grpc::Status InsertHistory(::grpc::ServerContext* context, const ::customer::History* request,
                               ::google::protobuf::Empty* /*response*/) override {
    return impl_.Unary(
        context, "customer.CustomerService", "InsertHistory",
        [&](const core::Context& ctx) { return handler_->InsertHistory(ctx, *request); });
  }

 private:
  GRPC::Impl& impl_;
  std::shared_ptr<CustomerServiceHandler> handler_;
};

}  // namespace

GRPC::GRPC(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GRPC::~GRPC() {
  // A server that was never stopped still must not outlive the services it calls into.
  if (impl_ && impl_->server) impl_->server->Shutdown(std::chrono::system_clock::now());
}

core::Result<std::unique_ptr<GRPC>> NewGRPC(core::LoggerPtr logger, core::Metrics* metrics) {
  if (!logger) return core::Fail("Logger is nil on <NewGRPC>", core::ErrInvalidArgs);
  auto impl = std::make_unique<GRPC::Impl>();
  impl->logger = std::move(logger);
  impl->metrics = metrics;
  return std::unique_ptr<GRPC>(new GRPC(std::move(impl)));
}

GRPC& GRPC::Register(const Handlers& handlers) {
  if (handlers.PaymentController) {
    impl_->services.push_back(
        std::make_unique<PaymentCallbackService>(*impl_, handlers.PaymentController));
  }
  if (handlers.CustomerController) {
    impl_->services.push_back(
        std::make_unique<CustomerService>(*impl_, handlers.CustomerController));
  }
  return *this;
}

core::Status GRPC::Listen(const GRPCSettings& settings) {
  const std::string address = fmt::format("{}:{}", settings.Host, settings.Port);
  impl_->logger->Info("Starting GRPC Server", {{"host", boost::json::value(address)}});
  const auto fail = [&](core::Error error) -> core::Status {
    impl_->logger->Error("GRPC Listen error", {core::ErrorField(error)});
    return core::Fail(std::move(error));
  };

  bool plaintext = false;
  auto credentials = Credentials(settings, plaintext);
  if (!credentials) return fail(credentials.error());
  if (plaintext) {
    impl_->logger->Warn(
        "GRPC server serves plaintext: set GRPC_TLS_CERT_FILE, GRPC_TLS_KEY_FILE and "
        "GRPC_TLS_CLIENT_CA_FILE to require TLS with client certificates",
        {{"host", boost::json::value(address)}});
  }

  ::grpc::ServerBuilder builder;
  builder.AddListeningPort(address, *credentials, &impl_->port);
  for (const auto& service : impl_->services) builder.RegisterService(service.get());
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kConnectionTimeoutMs);
  // A port another process (or a second instance) holds must fail start-up, not be shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  ::grpc::ResourceQuota quota("customer-grpc-server");
  quota.SetMaxThreads(kMaxThreads);
  builder.SetResourceQuota(quota);
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0) {
    impl_->server.reset();
    return fail(core::Error::New(fmt::format("listen tcp {}: cannot bind the address", address),
                                 core::ErrInternalError));
  }
  return {};
}

std::uint16_t GRPC::Port() const { return static_cast<std::uint16_t>(impl_->port); }

void GRPC::Run() {
  if (impl_->server) impl_->server->Wait();
}

core::Status GRPC::Stop(const core::Context& context) {
  std::size_t cut = 0;
  if (impl_->server) {
    std::atomic<bool> finished{false};
    // Calls still running when the budget ends are cancelled, so handlers waiting on the
    // database or a peer give up instead of holding the shutdown.
    std::thread watcher([&] {
      while (!finished.load()) {
        if (context.WaitFor(20ms)) {
          cut = impl_->tracker.CancelAll();
          return;
        }
      }
    });
    if (auto left = context.Remaining()) {
      impl_->server->Shutdown(std::chrono::system_clock::now() + *left);
    } else {
      impl_->server->Shutdown();
    }
    finished.store(true);
    watcher.join();
  }
  impl_->logger->Info("Shutting down GRPC server...");
  if (cut > 0) {
    return core::Fail(core::Error::Plain(fmt::format(
        "failed to shutdown grpc server: {}", context.Err().value_or(core::kContextCanceled))));
  }
  return {};
}

}  // namespace customer::grpc
