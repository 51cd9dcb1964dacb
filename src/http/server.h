#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_defaults.h"
#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "http/identity.h"
#include "http/openapi.h"
#include "http/routes.h"

namespace customer::http {

// Operations whose handlers get a worker pool of their own (by operationId).
struct WorkerClass {
  std::string name;
  std::size_t threads = 0;
  std::vector<std::string> operations;
};

struct ServerOptions {
  // Threads that run socket I/O and the handlers of `inline_operations`. Without inline
  // operations they never wait on a handler, and one keeps up: the I/O work of a request is a
  // few microseconds. With them, each thread may wait on one database read at a time, so
  // there must be enough of them that one waiting does not hold up the others.
  std::size_t io_threads = 1;
  // Operations answered on the I/O thread that read the request: plain reads, whose work is
  // one database read. Handing such a request to a worker and its answer back costs two
  // thread wake-ups, more CPU than the read itself. A client that hangs up during one of these
  // is noticed when the answer is written; the request's deadline bounds the read.
  std::vector<std::string> inline_operations;
  // How connections meet the I/O threads. Shared: one event loop that every I/O thread runs,
  // so any thread serves any connection, and a thread waiting on an inline read leaves the
  // others serving every connection. Owned: each I/O thread runs an event loop of its own and
  // serves the connections handed to it (in turn, as they are accepted) for their whole life,
  // so no connection's work moves between threads, but an inline read holds up the other
  // connections of its thread.
  enum class IOModel { kShared, kOwned };
  IOModel io_model = IOModel::kShared;
  // Threads that run validation and handlers (which block on the database and peers). A
  // connection has at most one request in a handler, so the queue is bounded by connections.
  // Fewer threads switch less (four cost the least CPU per request), but this many handlers
  // may wait on slow peers at once before the rest queue.
  std::size_t worker_threads = 8;
  // Bulkheads: the operations that wait on other services (peers, the broker) run on pools of
  // their own, so handlers stuck on a hanging peer hold those threads only and the operations
  // outside every class (plain reads) keep `worker_threads` to themselves.
  std::vector<WorkerClass> worker_classes;
  std::size_t max_header_bytes = 1 << 20;
  std::uint64_t max_body_bytes = 8 << 20;
  // Header fields of one request; more is answered 431.
  std::size_t max_header_count = 256;
  // Query parameters of one request, counted on the raw target before anything is split or
  // copied; more is answered 400.
  std::size_t max_query_params = 256;
  // A chunk's extensions, counted from their first ";" to the end of the line; longer is
  // answered 400 and the connection closes. A chunk-size line or the trailer may leave this
  // plus detail::kChunkLineSlack unparsed at a time.
  std::size_t max_chunk_extension_bytes = 8 << 10;
  // Members of one JSON object and elements of one array in a request body, counted while
  // the body is parsed; more is answered 400 before any value is built.
  std::size_t max_json_object_members = core::kDefaultHTTPMaxJSONCount;
  std::size_t max_json_array_elements = core::kDefaultHTTPMaxJSONCount;
  // A connection's read buffer goes back to nothing after a request that needed more.
  std::size_t kept_buffer_bytes = 64 << 10;
  // Open connections in all and from one client address; a connection beyond either cap is
  // answered 503 at once and closed.
  std::size_t max_connections = core::kDefaultHTTPMaxConnections;
  std::size_t max_connections_per_client = core::kDefaultHTTPMaxConnectionsPerClient;
  // The request line and headers must have arrived this long after the request's first byte,
  // however the client paces them; the body may take the rest of read_timeout.
  std::chrono::milliseconds header_timeout{core::kDefaultHTTPHeaderTimeoutMS};
  std::chrono::milliseconds read_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(20);
  // How long a handler may run before its request context ends.
  std::chrono::milliseconds handler_timeout = std::chrono::seconds(20);
  // The framework's own log (panics, failed writes); the plain standard-error log when empty.
  std::function<void(std::string_view line)> framework_log;
  // Requests by operation and status, connections open and refused; none recorded when null.
  core::Metrics* metrics = nullptr;
};

// The REST server: Beast on a small Asio pool, every request through panic recovery and the
// OpenAPI request validator, which names the operation whose handler answers; handlers on a
// bounded worker pool.
//
// Lifecycle: NewHTTP, register handlers on Routes(), Listen (binds now, so a bad address or a
// handler for an operation the document lacks fails start-up), Run on a thread of its own
// (returns once the server has stopped), Stop from any thread, then join the Run thread. Not
// restartable.
class HTTP {
 public:
  ~HTTP();
  HTTP(const HTTP&) = delete;
  HTTP& operator=(const HTTP&) = delete;

  // The handlers by operationId; only before Listen.
  [[nodiscard]] http::Routes& Routes();

  // Logs "starting http server on <host>:<port>", then binds and listens. An empty host
  // listens on every interface; port "0" picks a free port (see Port()). On failure logs
  // "http listen error: " with the error and returns it.
  // A handler registered for an operationId the document does not have fails it too.
  [[nodiscard]] core::Status Listen(std::string_view host, std::string_view port);
  // The bound port, after a successful Listen.
  [[nodiscard]] std::uint16_t Port() const;

  // Serves until Stop; returns at once when Listen has not succeeded.
  void Run();

  // Logs "shutting down server...", stops accepting, closes idle connections and waits for
  // requests in progress until `context` ends. Then it cuts what is left (their request
  // contexts are cancelled) and returns "failed to shutdown server: <context error>".
  [[nodiscard]] core::Status Stop(const core::Context& context);

  struct Impl;

 private:
  friend core::Result<std::unique_ptr<HTTP>> NewHTTP(core::LoggerPtr,
                                                     std::shared_ptr<const openapi::Document>,
                                                     AuthenticationFunc, ServerOptions);
  explicit HTTP(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fails with ErrInvalidArgs "failed to init http server: logger is nil <NewHTTP>", then
// "... swagger is nil <NewHTTP>", then "... AuthenticationFunc is nil <NewHTTP>".
[[nodiscard]] core::Result<std::unique_ptr<HTTP>> NewHTTP(
    core::LoggerPtr logger, std::shared_ptr<const openapi::Document> swagger,
    AuthenticationFunc authenticate, ServerOptions options = {});

}  // namespace customer::http
