/*
 * Opens the listening socket, accepts connections in a loop and runs the I/O threads. Listen has
 * to succeed before Run, which otherwise returns at once. Accepting is a chain on accept_strand:
 * DoAccept starts one accept, and OnAccept takes its result, starts a session and calls DoAccept
 * again. Register and Unregister keep the session count under the mutex, and Unregister signals
 * `drained` after each drop.
 */
#include <fmt/format.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <thread>

#include "http/detail/server_state.h"
#include "http/detail/session.h"

// Binding, accepting and the I/O threads of the REST server.

namespace customer::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using detail::Session;

constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

}  // namespace

core::Status HTTP::Impl::Listen(std::string_view host, std::string_view port_text) {
  const std::string address = fmt::format("{}:{}", host, port_text);
  logger->Info(fmt::format("starting http server on {}", address));
  const auto fail = [&](std::string reason) -> core::Status {
    auto error = core::Error::Plain(fmt::format("listen tcp {}: {}", address, reason));
    logger->Error("http listen error: ", {core::ErrorField(error)});
    return core::Fail(error);
  };
  if (listening) return fail("the server is already listening");
  // Checked before a socket is opened, so a handler the document does not know stops the start
  // rather than staying unreachable.
  for (const auto& id : routes.OperationIDs()) {
    if (!validator.HasOperation(id)) {
      return fail(
          fmt::format("a handler is registered for operation \"{}\", which the API "
                      "document does not have",
                      id));
    }
  }

  std::uint16_t port_number = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port_number);
  // from_chars stops at the first character it cannot use, so "80a" parses as 80 and is caught
  // only by the end test; "65536" does not fit 16 bits and sets ec.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return fail(fmt::format("invalid port \"{}\"", port_text));
  }

  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    // The IPv6 wildcard comes first because it can serve IPv4 too; the IPv4 one is tried only if
    // it fails, as on a host without IPv6.
    endpoints.emplace_back(asio::ip::address_v6::any(), port_number);
    endpoints.emplace_back(asio::ip::address_v4::any(), port_number);
  } else {
    tcp::resolver resolver(ioc);
    beast::error_code resolve_ec;
    auto results =
        resolver.resolve(std::string(host), std::string(port_text),
                         tcp::resolver::passive | tcp::resolver::numeric_service, resolve_ec);
    if (resolve_ec) return fail(resolve_ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  // Reported as it stands only when there is no endpoint to try; otherwise the last failed step
  // replaces it.
  beast::error_code last_error = asio::error::address_in_use;
  for (const auto& endpoint : endpoints) {
    tcp::acceptor candidate(accept_strand);
    beast::error_code step;
    candidate.open(endpoint.protocol(), step);
    if (!step) candidate.set_option(asio::socket_base::reuse_address(true), step);
    // Has to be set before bind. Turning v6_only off lets the one wildcard socket take IPv4
    // clients as well.
    if (!step && host.empty() && endpoint.address().is_v6()) {
      candidate.set_option(asio::ip::v6_only(false), step);
    }
    if (!step) candidate.bind(endpoint, step);
    if (!step) candidate.listen(asio::socket_base::max_listen_connections, step);
    // The failed candidate closes as it goes out of scope, and the next endpoint gets its turn.
    if (step) {
      last_error = step;
      continue;
    }
    // Read back from the socket because port 0 lets the system choose one.
    port = candidate.local_endpoint().port();
    acceptor.emplace(std::move(candidate));
    listening = true;
    // Posted, not called, so the first accept runs on the strand once Run drives the context.
    asio::post(accept_strand, [this] { DoAccept(); });
    return {};
  }
  return fail(last_error.message());
}

void HTTP::Impl::DoAccept() {
  if (!acceptor || !acceptor->is_open()) return;
  // Each connection gets a strand of its own for its socket, while the completion comes back on
  // accept_strand, where the acceptor is used.
  acceptor->async_accept(
      asio::make_strand(ioc),
      asio::bind_executor(accept_strand, [this](beast::error_code ec, tcp::socket socket) {
        OnAccept(ec, std::move(socket));
      }));
}

void HTTP::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  // A closed acceptor ends the chain here: no new accept is started.
  if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
  if (ec) {
    // Running out of descriptors and the like passes; keep serving after a short pause.
    options.framework_log(fmt::format("http: accept error: {}; retrying", ec.message()));
    accept_timer.expires_after(kAcceptRetryDelay);
    accept_timer.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) DoAccept();
    });
    return;
  }
  // A connection accepted while the server stops is closed unserved, and returning without
  // DoAccept ends the loop.
  if (stopping.load()) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto session = std::make_shared<Session>(std::move(socket), *this);
  Register(session);
  session->Start();
  DoAccept();
}

void HTTP::Impl::Register(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex);
  // Unregister lowers only the count, so entries of finished sessions stay in the list until this
  // sweep at the next connection.
  sessions.remove_if([](const auto& weak) { return weak.expired(); });
  sessions.push_back(session);
  ++session_count;
}

void HTTP::Impl::Unregister() {
  {
    std::lock_guard lock(mutex);
    --session_count;
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  drained.notify_all();
}

void HTTP::Impl::Run() {
  {
    std::lock_guard lock(mutex);
    if (!listening || ran) return;
    ran = true;
  }
  // An exception from a handler leaves ioc.run(); the loop logs it and enters run() again, so the
  // thread is not lost. A normal return means the context is stopped or out of work.
  const auto run_io = [this] {
    while (true) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        options.framework_log(fmt::format("http: I/O handler failed: {}", e.what()));
      }
    }
  };
  std::vector<std::thread> extra;
  // The calling thread is one of the I/O threads: io_threads = 4 starts 3 more, while 0 and 1
  // start none.
  for (std::size_t i = 1; i < std::max<std::size_t>(1, options.io_threads); ++i) {
    extra.emplace_back(run_io);
  }
  run_io();
  for (auto& thread : extra) thread.join();
}

}  // namespace customer::http
