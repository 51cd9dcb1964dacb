#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/server_defaults.h"
#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "grpc/served.h"

namespace customer::grpc {

// Where and how the gRPC server listens. With all three TLS files it requires TLS and a client
// certificate signed by the client CA; with none of them it serves plaintext, which it does on
// a loopback address only unless AllowPlaintext says otherwise.
struct GRPCSettings {
  std::string Host;
  std::string Port;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSClientCAFile;
  bool AllowPlaintext = false;
  // Handlers that run at once, and calls that may wait for one; beyond that a call is
  // answered ResourceExhausted.
  std::size_t Workers = core::kDefaultGRPCWorkers;
  std::size_t MaxQueuedCalls = core::kDefaultGRPCMaxQueuedCalls;
};

// The gRPC frame: calls arrive on the library's callback threads and are queued for a bounded
// pool of workers, where the handler runs with the call's context. Every call goes through the
// call log (one entry per call, level by code) and, inside it, recovery (an exception in a
// handler answers Internal with its text; the server goes on). New connections get 5 seconds
// to set up.
//
// Lifecycle: NewGRPC, Register, Listen (binds now, so a bad address or bad TLS files fail
// start-up), Run on a thread of its own (returns once stopped), Stop from any thread.
class GRPC {
 public:
  ~GRPC();
  GRPC(const GRPC&) = delete;
  GRPC& operator=(const GRPC&) = delete;

  // Registers each controller's service; only before Listen. Returns this component.
  GRPC& Register(const ServedServices& services);

  // Logs "Starting GRPC Server" with the address, then binds and starts serving. Port "0"
  // picks a free port (see Port()). On failure (plaintext on an address other than loopback
  // without AllowPlaintext among them) logs "GRPC Listen error" and returns the error.
  [[nodiscard]] core::Status Listen(const GRPCSettings& settings);
  [[nodiscard]] std::uint16_t Port() const;

  // Blocks until the server has stopped; returns at once when Listen has not succeeded.
  void Run();

  // Stops accepting, lets running calls finish until `context` ends, then cuts the rest
  // (their contexts are cancelled) and logs "Shutting down GRPC server...". Fails with
  // "failed to shutdown grpc server: <context error>" when calls had to be cut.
  [[nodiscard]] core::Status Stop(const core::Context& context);

  struct Impl;

 private:
  friend core::Result<std::unique_ptr<GRPC>> NewGRPC(core::LoggerPtr logger,
                                                     core::Metrics* metrics);
  explicit GRPC(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fails with ErrInvalidArgs "Logger is nil on <NewGRPC>" without a logger. Calls are counted
// by method and code in `metrics` when given.
[[nodiscard]] core::Result<std::unique_ptr<GRPC>> NewGRPC(core::LoggerPtr logger,
                                                          core::Metrics* metrics = nullptr);

}  // namespace customer::grpc
