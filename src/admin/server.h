#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"

namespace customer::admin {

// One part the service needs to do its work; `Check` fails when the part does not answer
// within the context it is given.
struct ReadinessCheck {
  std::string Name;
  std::function<core::Status(const core::Context&)> Check;
};

struct Readiness {
  bool Ready = true;
  // The parts that failed, in the order of the checks, each with why.
  std::vector<std::pair<std::string, std::string>> Failing;
};

// Runs every check with at most `timeout` each, one after the other, so a probe answers
// within the sum of the timeouts even when every part hangs.
[[nodiscard]] Readiness CheckReadiness(const std::vector<ReadinessCheck>& checks,
                                       std::chrono::milliseconds timeout);

// {"status":"ready"} or {"status":"not ready","failing":{"<part>":"<why>",...}}.
[[nodiscard]] std::string ReadinessBody(const Readiness& readiness);

// The answer of a route of the operator's own: a status and a JSON body.
struct AdminAnswer {
  unsigned Status = 200;
  std::string Body;
};
// A GET route of the operator listener, given the request's decoded query parameters (a
// name given twice keeps its last value).
using AdminRoute = std::function<AdminAnswer(const std::map<std::string, std::string>& query)>;

struct AdminOptions {
  std::chrono::milliseconds check_timeout = std::chrono::seconds(1);
  std::chrono::milliseconds io_timeout = std::chrono::seconds(5);
  // Open probe connections at once; more are closed unanswered.
  std::size_t max_connections = 16;
};

// The operator's listener: liveness and readiness probes and the metrics exposition on a port
// of their own, without the token check of the API. One I/O thread; probes are cheap and
// bounded by the check timeouts. Without metrics, GET /metrics answers 404.
//
// Lifecycle: Listen (binds now), Run on a thread of its own, Stop from any thread, then join.
class AdminServer {
 public:
  AdminServer(core::LoggerPtr logger, std::vector<ReadinessCheck> checks,
              AdminOptions options = {});
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Serves the exposition of `metrics` on GET /metrics; only before Listen.
  void ServeMetrics(std::shared_ptr<const core::Metrics> metrics);
  // Serves `route` on GET `path`; only before Listen. It runs on the listener's one thread,
  // so it must end within a bound of its own.
  void ServeRoute(std::string path, AdminRoute route);
  // An empty host listens on every interface; port "0" picks a free port (see Port()).
  [[nodiscard]] core::Status Listen(std::string_view host, std::string_view port);
  [[nodiscard]] std::uint16_t Port() const;
  // Serves until Stop; returns at once when Listen has not succeeded.
  void Run();
  // Stops accepting and closes open probe connections; a probe whose checks are running ends
  // with them (bounded by the check timeouts).
  [[nodiscard]] core::Status Stop(const core::Context& ctx);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace customer::admin
