#include "grpc/server.h"

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "grpc/call_log.h"
#include "grpc/worker_pool.h"
#include "models/timestamp.h"

namespace customer::grpc {
namespace {

using namespace std::chrono_literals;

// Time a new connection gets to finish its transport (and TLS) set-up.
constexpr int kConnectionTimeoutMs = 5000;
// How long after a stop's budget gRPC cancels the calls the stop has not already cut.
constexpr auto kCutGrace = 200ms;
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

// Only this machine can reach a loopback address, so plaintext there exposes nothing.
bool IsLoopback(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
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

// What every call of one server shares.
class CallRuntime {
 public:
  core::LoggerPtr logger;
  core::Metrics* metrics = nullptr;
  CallTracker tracker;
  // Made by Listen, from the settings; lives until the server has stopped.
  std::unique_ptr<WorkerPool> pool;
};

namespace {

// A call's context: its deadline as the caller set it, or none.
core::Context ContextOf(const std::optional<std::chrono::system_clock::time_point>& deadline) {
  if (!deadline) return core::Context::WithCancel(core::Context::Background());
  return core::Context::WithDeadline(
      core::Context::Background(),
      core::Context::Clock::now() + (*deadline - std::chrono::system_clock::now()));
}

// The call's trace, from its traceparent metadata or new.
core::TraceContext TakeTrace(const ::grpc::CallbackServerContext& call, core::Metrics* metrics) {
  const auto& metadata = call.client_metadata();
  const auto value = [&metadata](std::string_view key) -> std::optional<std::string_view> {
    const auto found = metadata.find(::grpc::string_ref(key.data(), key.size()));
    if (found == metadata.end()) return std::nullopt;
    return std::string_view(found->second.data(), found->second.size());
  };
  core::TraceOrigin origin{};
  auto trace = core::AcceptTrace(value("traceparent"), value("tracestate"), origin);
  if (metrics != nullptr) metrics->TraceparentTaken("grpc", origin);
  return trace;
}

::grpc::Status Recover(const UnaryHandler& handler, const core::Context& ctx) {
  try {
    return handler(ctx);
  } catch (const std::exception& e) {
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, e.what());
  } catch (...) {
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "unknown exception");
  }
}

// One unary call from its arrival to its answer. It waits in the pool's queue for a worker;
// a caller that cancels, or whose deadline passes, cancels its context, so a handler that
// waits on the database or a peer gives up, and a call still queued is answered without
// running its handler. gRPC deletes it (OnDone) once the answer is sent.
class UnaryCall final : public ::grpc::ServerUnaryReactor {
 public:
  UnaryCall(CallRuntime& runtime, ::grpc::CallbackServerContext* call, std::string_view service,
            std::string_view method, UnaryHandler handler)
      : runtime_(runtime),
        method_(method),
        handler_(std::move(handler)),
        started_(std::chrono::steady_clock::now()),
        log_(*runtime.logger, service, method, call->deadline()),
        trace_(TakeTrace(*call, runtime.metrics)),
        ctx_(core::Context::WithTrace(ContextOf(log_.Deadline()), trace_)),
        id_(runtime.tracker.Add(ctx_)) {
    // Sent with the answer, so the caller can quote the trace its call was served under.
    call->AddInitialMetadata("traceresponse", core::FormatTraceparent(trace_));
  }

  void Start() {
    if (!runtime_.pool->TrySubmit([this] { Run(); })) {
      const core::TraceScope scope(trace_);
      Answer(::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                            fmt::format("the server is busy: {} calls already wait for a handler",
                                        runtime_.pool->MaxQueued())));
    }
  }

  void OnCancel() override { ctx_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  void Run() {
    const core::TraceScope scope(trace_);
    ::grpc::Status status;
    if (const auto ended = ctx_.Err()) {
      // Ended while it waited for a worker: the caller no longer waits for the answer.
      status =
          ::grpc::Status(*ended == core::kDeadlineExceeded ? ::grpc::StatusCode::DEADLINE_EXCEEDED
                                                           : ::grpc::StatusCode::CANCELLED,
                         *ended + " while waiting for a handler");
    } else {
      status = Recover(handler_, ctx_);
    }
    handler_ = nullptr;
    Answer(status);
  }

  // Logs, counts and sends the answer; gRPC may delete this call as soon as Finish is called,
  // so Finish is the last thing done here.
  void Answer(const ::grpc::Status& status) {
    runtime_.tracker.Remove(id_);
    log_.Finish(status);
    if (runtime_.metrics) {
      runtime_.metrics->GrpcCall(method_, status.error_code(),
                                 std::chrono::steady_clock::now() - started_);
    }
    Finish(status);
  }

  CallRuntime& runtime_;
  std::string method_;
  UnaryHandler handler_;
  std::chrono::steady_clock::time_point started_;
  CallLog log_;
  core::TraceContext trace_;
  core::Context ctx_;
  std::uint64_t id_;
};

}  // namespace

::grpc::ServerUnaryReactor* ServedService::StartUnary(::grpc::CallbackServerContext* call,
                                                      std::string_view service,
                                                      std::string_view method,
                                                      UnaryHandler handler) {
  if (runtime_ == nullptr || !runtime_->pool) {
    // Only a server that listens calls in; anything else is a mistake of the wiring.
    auto* reactor = call->DefaultReactor();
    reactor->Finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "the service is not served"));
    return reactor;
  }
  auto* reactor = new UnaryCall(*runtime_, call, service, method, std::move(handler));
  reactor->Start();
  return reactor;
}

struct GRPC::Impl {
  // Declared before the server, so the workers outlive it: a server's stop waits for the
  // calls they still answer.
  CallRuntime runtime;
  ServedServices services;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
};

GRPC::GRPC(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GRPC::~GRPC() {
  // A server that was never stopped still must not outlive the services it calls into.
  if (impl_ && impl_->server) impl_->server->Shutdown(std::chrono::system_clock::now());
}

core::Result<std::unique_ptr<GRPC>> NewGRPC(core::LoggerPtr logger, core::Metrics* metrics) {
  if (!logger) return core::Fail("Logger is nil on <NewGRPC>", core::ErrInvalidArgs);
  auto impl = std::make_unique<GRPC::Impl>();
  impl->runtime.logger = std::move(logger);
  impl->runtime.metrics = metrics;
  return std::unique_ptr<GRPC>(new GRPC(std::move(impl)));
}

GRPC& GRPC::Register(const ServedServices& services) {
  for (const auto& service : services) {
    if (!service) continue;
    service->Attach(&impl_->runtime);
    impl_->services.push_back(service);
  }
  return *this;
}

core::Status GRPC::Listen(const GRPCSettings& settings) {
  const std::string address = fmt::format("{}:{}", settings.Host, settings.Port);
  impl_->runtime.logger->Info("Starting GRPC Server", {{"host", boost::json::value(address)}});
  const auto fail = [&](core::Error error) -> core::Status {
    impl_->runtime.logger->Error("GRPC Listen error", {core::ErrorField(error)});
    return core::Fail(std::move(error));
  };

  bool plaintext = false;
  auto credentials = Credentials(settings, plaintext);
  if (!credentials) return fail(credentials.error());
  if (plaintext && !settings.AllowPlaintext && !IsLoopback(settings.Host)) {
    // Whoever reaches a plaintext port can report payments, so that is never the default.
    return fail(core::Error::New(
        fmt::format("refusing to serve gRPC in plaintext on {}, which is not a loopback address: "
                    "set GRPC_TLS_CERT_FILE, GRPC_TLS_KEY_FILE and GRPC_TLS_CLIENT_CA_FILE to "
                    "require client certificates, or GRPC_ALLOW_PLAINTEXT=true to serve "
                    "plaintext all the same",
                    address),
        core::ErrInvalidArgs));
  }
  if (plaintext) {
    impl_->runtime.logger->Warn(
        "GRPC server serves plaintext: set GRPC_TLS_CERT_FILE, GRPC_TLS_KEY_FILE and "
        "GRPC_TLS_CLIENT_CA_FILE to require TLS with client certificates",
        {{"host", boost::json::value(address)}});
  }
  if (settings.Workers == 0 || settings.MaxQueuedCalls == 0) {
    return fail(core::Error::New("gRPC needs at least one worker and room for one queued call",
                                 core::ErrInvalidArgs));
  }

  ::grpc::ServerBuilder builder;
  builder.AddListeningPort(address, *credentials, &impl_->port);
  for (const auto& service : impl_->services) builder.RegisterService(&service->GRPCService());
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kConnectionTimeoutMs);
  // A port another process (or a second instance) holds must fail start-up, not be shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  if (!impl_->runtime.pool) {
    impl_->runtime.pool = std::make_unique<WorkerPool>(settings.Workers, settings.MaxQueuedCalls);
  }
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
          cut = impl_->runtime.tracker.CancelAll();
          return;
        }
      }
    });
    if (auto left = context.Remaining()) {
      // The watcher cuts the calls at the end of the budget; gRPC's own cut comes a moment
      // later, so the cut calls are counted (and reported) as this stop's doing.
      impl_->server->Shutdown(std::chrono::system_clock::now() + *left + kCutGrace);
    } else {
      impl_->server->Shutdown();
    }
    finished.store(true);
    watcher.join();
  }
  impl_->runtime.logger->Info("Shutting down GRPC server...");
  if (cut > 0) {
    return core::Fail(core::Error::Plain(fmt::format(
        "failed to shutdown grpc server: {}", context.Err().value_or(core::kContextCanceled))));
  }
  return {};
}

}  // namespace customer::grpc
