/*
 * Answers HTTP probes on a listener of its own, with the whole conversation run by the thread that
 * calls Run. Listen binds the socket and queues the first accept; Accept then queues itself again
 * after each connection, reads one request, passes it to Answer and writes the response before
 * closing. Answer tries the added routes first, then the built-in paths, of which readiness runs
 * the checks on the spot. All shared state sits in Impl: the atomics may be touched from other
 * threads, while the routes, checks and metrics are read without a lock and must be set before the
 * loop runs.
 */
#include "admin/server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>

namespace customer::admin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Readiness CheckReadiness(const std::vector<ReadinessCheck>& checks,
                         std::chrono::milliseconds timeout) {
  Readiness readiness;
  for (const auto& check : checks) {
    // Made anew for each check, so time spent by one part is not taken from the next. The limit
    // holds only as far as a check heeds its context: nothing here interrupts one that does not.
    const auto ctx = core::Context::WithTimeout(core::Context::Background(), timeout);
    std::string why;
    try {
      if (auto done = check.Check(ctx); !done) why = done.error().Text();
    } catch (const std::exception& e) {
      // A check that throws counts as a failed part, so the remaining checks still run and the
      // probe still gets an answer.
      why = e.what();
    }
    // A check that reports success after its deadline still fails. When it gave a reason of its
    // own, that reason is kept, as it says more than the timeout.
    if (why.empty() && ctx.Done()) why = "timed out";
    if (!why.empty()) {
      readiness.Ready = false;
      readiness.Failing.emplace_back(check.Name, std::move(why));
    }
  }
  return readiness;
}

std::string ReadinessBody(const Readiness& readiness) {
  boost::json::object body;
  body["status"] = readiness.Ready ? "ready" : "not ready";
  if (!readiness.Ready) {
    boost::json::object failing;
    // Two checks with the same name share one key here and the later reason wins, although Failing
    // holds both entries.
    for (const auto& [name, why] : readiness.Failing) failing[name] = why;
    body["failing"] = std::move(failing);
  }
  return boost::json::serialize(body);
}

// Handlers hold the Impl by plain pointer: they live in its io_context, which is destroyed with
// it and never runs a handler afterwards, so they cannot outlive it or keep it alive.
struct AdminServer::Impl {
  core::LoggerPtr logger;
  std::vector<ReadinessCheck> checks;
  AdminOptions options;
  std::shared_ptr<const core::Metrics> metrics;
  std::vector<AdminRoute> routes;
  // Declared before the acceptor, which is built from it: members are destroyed in reverse order,
  // so the acceptor goes first. The hint 1 tells Asio that a single thread runs the loop.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> listening{false};
  std::atomic<bool> stopped{false};
  std::size_t open = 0;  // touched on the I/O thread only

  void Accept();
  void Serve(std::shared_ptr<beast::tcp_stream> stream);
  bhttp::response<bhttp::string_body> Answer(const bhttp::request<bhttp::empty_body>& request);
};

namespace {

// The decoded parameters of a target's query; a name given twice keeps its first value.
// Nothing for a query that does not parse or names too many (the request line is bounded by
// the header limit, the parameters are bounded too).
std::optional<std::map<std::string, std::string>> QueryOf(std::string_view target) {
  // Counted before duplicates are merged: 16 parameters pass and 17 are refused, even if they all
  // share one name.
  constexpr std::size_t kMaxParameters = 16;
  std::map<std::string, std::string> out;
  const auto mark = target.find('?');
  // No query at all is an empty map, not nullopt, so that the caller can tell it from a query it
  // must refuse.
  if (mark == std::string_view::npos) return out;
  auto params = boost::urls::parse_query(target.substr(mark + 1));
  if (!params || params->size() > kMaxParameters) return std::nullopt;
  for (const auto& param : *params) {
    // Both "?a" and "?a=" give "a" an empty value, so a handler cannot tell them apart.
    out.emplace(param.key.decode(), param.has_value ? param.value.decode() : std::string());
  }
  return out;
}

// Everything the asynchronous read and write refer to while they are pending. The handlers share
// its ownership, so it is destroyed once the last of them is gone.
struct Connection {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  // With empty_body, a request that carries body bytes fails to read and is closed without an
  // answer.
  bhttp::request_parser<bhttp::empty_body> parser;
  bhttp::response<bhttp::string_body> response;
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {
    parser.header_limit(8 << 10);
  }
};

}  // namespace

// Builds the whole response synchronously on the I/O thread. The first route whose path matches
// decides the answer, even when only its method is wrong, so a path can serve one method and a
// route named like a built-in path replaces it.
bhttp::response<bhttp::string_body> AdminServer::Impl::Answer(
    const bhttp::request<bhttp::empty_body>& request) {
  bhttp::response<bhttp::string_body> response;
  response.version(request.version());
  response.keep_alive(false);
  response.set(bhttp::field::content_type, "application/json");
  const auto target = request.target();
  // Without a '?' find gives npos and substr keeps the whole target; "/readyz?x=1" becomes
  // "/readyz".
  const auto path = target.substr(0, target.find('?'));
  for (const auto& route : routes) {
    if (route.Path != path) continue;
    if (std::string_view(request.method_string()) != route.Method) {
      response.result(bhttp::status::method_not_allowed);
      response.set(bhttp::field::allow, route.Method);
      response.body() = R"({"status":"method not allowed"})";
    } else if (const auto query = QueryOf(target); !query) {
      response.result(bhttp::status::bad_request);
      response.body() = R"({"status":"bad query"})";
    } else {
      try {
        auto [status, body] = route.Handle(*query);
        // Beast throws for a status above 999; being inside the try, that ends as a 500 like a
        // failure of the handler itself.
        response.result(static_cast<unsigned>(status));
        response.body() = std::move(body);
      } catch (const std::exception& e) {
        // The exception's text goes to the log only; the client gets a fixed body.
        logger->Error("admin route failed", {core::Field{"error", boost::json::value(e.what())}});
        response.result(bhttp::status::internal_server_error);
        response.body() = R"({"status":"internal error"})";
      }
    }
    // Sets Content-Length from the body, so it has to come after the body is final.
    response.prepare_payload();
    return response;
  }
  // The path is judged before the method: POST to an unknown path is 404, POST to /readyz is 405.
  if (path != "/healthz" && path != "/readyz" && (path != "/metrics" || !metrics)) {
    response.result(bhttp::status::not_found);
    response.body() = R"({"status":"not found"})";
  } else if (request.method() != bhttp::verb::get) {
    response.result(bhttp::status::method_not_allowed);
    response.set(bhttp::field::allow, "GET");
    response.body() = R"({"status":"method not allowed"})";
  } else if (path == "/healthz") {
    response.result(bhttp::status::ok);
    response.body() = R"({"status":"ok"})";
  } else if (path == "/metrics") {
    response.result(bhttp::status::ok);
    response.set(bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.body() = metrics->Serialize();
  } else {
    // Blocks the only I/O thread until the checks are done. Three parts that each use up a
    // one-second timeout hold back every other connection, /healthz included, for about three
    // seconds.
    const auto readiness = CheckReadiness(checks, options.check_timeout);
    response.result(readiness.Ready ? bhttp::status::ok : bhttp::status::service_unavailable);
    response.body() = ReadinessBody(readiness);
    if (!readiness.Ready) {
      boost::json::object failing;
      for (const auto& [name, why] : readiness.Failing) failing[name] = why;
      logger->Warn("service is not ready", {core::Field{"failing", std::move(failing)}});
    }
  }
  response.prepare_payload();
  return response;
}

void AdminServer::Impl::Accept() {
  acceptor.async_accept([self = this](beast::error_code ec, tcp::socket socket) {
    // Returning here skips the Accept at the end of the handler, so no further accept is queued
    // and the chain ends.
    if (ec || self->stopped) return;
    // With a limit of 16, the seventeenth connection is closed at once and never counted.
    if (self->open >= self->options.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      auto conn = std::make_shared<Connection>(std::move(socket));
      // Each counted connection gives its slot back exactly once: in the read handler when reading
      // fails, otherwise in the write handler.
      ++self->open;
      // One deadline for reading the whole request; when it passes, the read ends with an error
      // and the slot is freed.
      conn->stream.expires_after(self->options.io_timeout);
      bhttp::async_read(conn->stream, conn->buffer, conn->parser,
                        [self, conn](beast::error_code read_ec, std::size_t) {
                          if (read_ec) {
                            --self->open;
                            beast::error_code ignored;
                            conn->stream.socket().close(ignored);
                            return;
                          }
                          // Kept in the connection because async_write holds only a reference
                          // until it completes.
                          conn->response = self->Answer(conn->parser.get());
                          // Renewed because Answer may have used up the read deadline: checks
                          // lasting six seconds would outlive the default five.
                          conn->stream.expires_after(self->options.io_timeout);
                          bhttp::async_write(conn->stream, conn->response,
                                             [self, conn](beast::error_code, std::size_t) {
                                               --self->open;
                                               beast::error_code ignored;
                                               conn->stream.socket().shutdown(
                                                   tcp::socket::shutdown_both, ignored);
                                               conn->stream.socket().close(ignored);
                                             });
                        });
    }
    self->Accept();
  });
}

// Only fills Impl; no socket is opened before Listen. The logger is used without a null test, so
// it must be set.
AdminServer::AdminServer(core::LoggerPtr logger, std::vector<ReadinessCheck> checks,
                         AdminOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->logger = std::move(logger);
  impl_->checks = std::move(checks);
  impl_->options = options;
}

void AdminServer::Route(AdminRoute route) { impl_->routes.push_back(std::move(route)); }

void AdminServer::ServeMetrics(std::shared_ptr<const core::Metrics> metrics) {
  impl_->metrics = std::move(metrics);
}

// Asks the loop to end but does not wait for it, so the thread inside Run must be joined before
// the server is destroyed.
AdminServer::~AdminServer() {
  impl_->stopped = true;
  impl_->ioc.stop();
}

core::Status AdminServer::Listen(std::string_view host, std::string_view port) {
  impl_->logger->Info(
      "starting admin server",
      {core::Field{"address", boost::json::value(std::string(host) + ":" + std::string(port))}});
  std::uint16_t number = 0;
  // Used only to validate: the whole text must be a number that fits 16 bits, so "80a", "70000"
  // and service names such as "http" are refused. The resolver below gets the text itself.
  const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || parsed != std::errc() || end != port.data() + port.size()) {
    return core::Fail("admin listen error: invalid port \"" + std::string(port) + "\"",
                      core::ErrInvalidArgs);
  }
  beast::error_code ec;
  tcp::resolver resolver(impl_->ioc);
  const auto results = resolver.resolve(host.empty() ? "0.0.0.0" : std::string(host),
                                        std::string(port), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    const auto text = "admin listen error: " + (ec ? ec.message() : std::string("no address"));
    impl_->logger->Error(text);
    return core::Fail(text, core::ErrInternalError);
  }
  // Only the first address is bound, even if the host resolves to several.
  const tcp::endpoint endpoint = results.begin()->endpoint();
  auto& acceptor = impl_->acceptor;
  // Each step runs only if the ones before it succeeded, so ec keeps the first error. Address
  // reuse has to be set before bind to have an effect.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Asked of the socket, not taken from the argument, since port "0" lets the system choose.
  if (!ec) impl_->port = acceptor.local_endpoint(ec).port();
  if (ec) {
    const auto text = "admin listen error: " + ec.message();
    impl_->logger->Error(text);
    return core::Fail(text, core::ErrInternalError);
  }
  impl_->listening = true;
  // Queued before Run because an io_context without pending work returns from run at once.
  impl_->Accept();
  return {};
}

std::uint16_t AdminServer::Port() const { return impl_->port; }

void AdminServer::Run() {
  if (!impl_->listening) return;
  // The calling thread becomes the I/O thread. If Stop came first, run returns immediately, as a
  // stopped context stays stopped until it is restarted.
  impl_->ioc.run();
}

// Does not wait for the loop: a handler already running finishes first, which is why the caller
// joins the Run thread afterwards.
core::Status AdminServer::Stop(const core::Context&) {
  impl_->stopped = true;
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  // Probe connections hold nothing worth draining; whatever is left is dropped with the loop.
  impl_->ioc.stop();
  return {};
}

}  // namespace customer::admin
