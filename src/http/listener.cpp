/*
 * Opens the server's listening socket, accepts connections under the connection caps and drives
 * the I/O loops until they finish. Listen has to succeed before Run does anything; it posts the
 * first DoAccept, and OnAccept then admits or refuses the new connection and arms the next accept.
 * Admit, MarkIdle, MarkBusy and Unregister share the per-client counts and idle lists under the
 * mutex, while the warning counters are touched from the accept strand without it. A slot is
 * counted in Admit and leaves the totals in Unregister.
 */
#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include "http/server_state.h"
#include "http/session.h"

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
  // Checked before a socket opens, so a handler without a documented operation stops startup
  // instead of surfacing on a request.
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
  // The whole text must be digits: "80a" leaves `end` short of the end and "70000" overflows 16
  // bits, so both fail. "0" passes and lets the system pick a port.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return fail(fmt::format("invalid port \"{}\"", port_text));
  }

  std::vector<tcp::endpoint> endpoints;
  // The IPv6 wildcard comes first and also takes IPv4 once v6_only is off below; the IPv4 entry is
  // reached only if that one fails.
  if (host.empty()) {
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

  beast::error_code last_error = asio::error::address_in_use;
  for (const auto& endpoint : endpoints) {
    tcp::acceptor candidate(accept_strand);
    beast::error_code step;
    candidate.open(endpoint.protocol(), step);
    // Each step runs only while `step` is clear, so it keeps the first failure. The options must
    // be set before bind to affect it.
    if (!step) candidate.set_option(asio::socket_base::reuse_address(true), step);
    if (!step && host.empty() && endpoint.address().is_v6()) {
      candidate.set_option(asio::ip::v6_only(false), step);
    }
    if (!step) candidate.bind(endpoint, step);
    if (!step) candidate.listen(asio::socket_base::max_listen_connections, step);
    if (step) {
      last_error = step;
      continue;
    }
    // Read back from the socket, because a requested port 0 becomes a real number only after
    // binding.
    port = candidate.local_endpoint().port();
    acceptor.emplace(std::move(candidate));
    listening = true;
    // Posted rather than called, so the acceptor is first used on its strand.
    asio::post(accept_strand, [this] { DoAccept(); });
    return {};
  }
  return fail(last_error.message());
}

// Arms a single accept; OnAccept has to call this again to keep the server accepting. The new
// socket gets the executor chosen here, while the completion runs on the accept strand, which also
// guards `next_loop`. With three loops, connections go to 0, 1, 2, then 0 again.
void HTTP::Impl::DoAccept() {
  if (!acceptor || !acceptor->is_open()) return;
  // In the owned model a loop has one thread, which orders a connection's work as a strand
  // would.
  auto executor = loops.empty()
                      ? asio::any_io_executor(asio::make_strand(ioc))
                      : asio::any_io_executor(loops[next_loop++ % loops.size()]->get_executor());
  acceptor->async_accept(executor, asio::bind_executor(accept_strand, [this](beast::error_code ec,
                                                                             tcp::socket socket) {
                           OnAccept(ec, std::move(socket));
                         }));
}

void HTTP::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  // Returning without a new DoAccept ends the accept chain, which is what closing the acceptor
  // calls for.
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
  if (stopping.load()) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  beast::error_code peer_ec;
  // The error-code form does not throw if the peer has already gone; the address is then the
  // unspecified one.
  const auto client = socket.remote_endpoint(peer_ec).address();
  auto slot = std::make_unique<detail::ConnectionSlot>();
  slot->client = client;
  std::shared_ptr<Session> evicted;
  if (!Admit(*slot, evicted)) {
    Refuse(std::move(socket), client);
    DoAccept();
    return;
  }
  if (evicted) {
    // Admit has released the mutex by now, so Evict does not run under it.
    evicted->Evict();
    WarnEvicted(client);
  }
  auto session = std::make_shared<Session>(std::move(socket), std::move(slot), *this);
  // Registration precedes Start because Admit reaches a victim through the slot's weak session
  // pointer, which must be set before the connection can go idle.
  Register(session);
  session->Start();
  DoAccept();
}

// The server-wide cap is tested first, so a full server refuses without evicting. At a client cap
// of 4 with one idle connection, `open` drops to 3 and returns to 4. The victim stays in
// `session_count` until its own Unregister.
bool HTTP::Impl::Admit(detail::ConnectionSlot& slot, std::shared_ptr<Session>& evict) {
  core::MutexLock lock(mutex);
  if (session_count >= options.max_connections) return false;
  auto& from_client = clients[slot.client];
  if (from_client.open >= options.max_connections_per_client) {
    if (from_client.idle.empty()) return false;
    // The longest idle connection goes; it is counted out now, so the cap holds for what
    // stays, and closes on its own strand.
    detail::ConnectionSlot* victim = from_client.idle.front();
    from_client.idle.pop_front();
    victim->idle = false;
    // Clearing `counted` makes MarkIdle and MarkBusy answer false for the victim and keeps
    // Unregister from subtracting it from the client twice.
    victim->counted = false;
    --from_client.open;
    evict = victim->session.lock();
  }
  ++from_client.open;
  ++session_count;
  slot.counted = true;
  if (options.metrics) options.metrics->ConnectionOpened();
  return true;
}

// False means the slot is no longer counted, as after an eviction. New entries go to the tail, so
// the front is the longest idle; a repeated call keeps the old place.
bool HTTP::Impl::MarkIdle(detail::ConnectionSlot& slot) {
  core::MutexLock lock(mutex);
  if (!slot.counted) return false;
  if (slot.idle) return true;
  auto& list = clients[slot.client].idle;
  slot.idle_position = list.insert(list.end(), &slot);
  slot.idle = true;
  return true;
}

bool HTTP::Impl::MarkBusy(detail::ConnectionSlot& slot) {
  core::MutexLock lock(mutex);
  if (!slot.counted) return false;
  if (slot.idle) {
    clients[slot.client].idle.erase(slot.idle_position);
    slot.idle = false;
  }
  return true;
}

// The send result is ignored, and MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
void HTTP::Impl::Refuse(tcp::socket socket, const asio::ip::address& client) {
  // One non-blocking send into the fresh socket's empty buffer: no state is kept for a
  // connection that is turned away, so refusing costs as little as possible.
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";
  (void)::send(socket.native_handle(), kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  if (options.metrics) options.metrics->ConnectionRefused();

  ++refused_since_warning;
  const auto now = std::chrono::steady_clock::now();
  // At most one warning a second; refusals in between only add to the counter, so the next warning
  // reports them together.
  if (now - last_refusal_warning < std::chrono::seconds(1)) return;
  std::size_t open = 0;
  std::size_t open_from_client = 0;
  {
    core::MutexLock lock(mutex);
    open = session_count;
    // Uses find, since operator[] would leave an empty entry for a client that has no connection.
    if (const auto found = clients.find(client); found != clients.end()) {
      open_from_client = found->second.open;
    }
  }
  logger->Warn("refused connection: too many open connections on <Listener> of <HTTP>",
               {{"client", boost::json::string(client.to_string())},
                {"open", open},
                {"openFromClient", open_from_client},
                {"maxConnections", options.max_connections},
                {"maxConnectionsPerClient", options.max_connections_per_client},
                {"refused", refused_since_warning}});
  refused_since_warning = 0;
  last_refusal_warning = now;
}

void HTTP::Impl::WarnEvicted(const asio::ip::address& client) {
  ++evicted_since_warning;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_eviction_warning < std::chrono::seconds(1)) return;
  logger->Warn(
      "closed the longest idle connection of a client at its connection cap on <Listener> of "
      "<HTTP>",
      {{"client", boost::json::string(client.to_string())},
       {"maxConnectionsPerClient", options.max_connections_per_client},
       {"closed", evicted_since_warning}});
  evicted_since_warning = 0;
  last_eviction_warning = now;
}

void HTTP::Impl::Register(const std::shared_ptr<Session>& session) {
  core::MutexLock lock(mutex);
  session->Slot().session = session;
  // Entries are weak, so finished sessions are swept here to keep the list from growing without
  // end.
  sessions.remove_if([](const auto& weak) { return weak.expired(); });
  sessions.push_back(session);
}

void HTTP::Impl::Unregister(detail::ConnectionSlot& slot) {
  {
    core::MutexLock lock(mutex);
    // Runs for evicted slots too, since Admit left them in this total; call it once per admitted
    // slot.
    --session_count;
    if (options.metrics) options.metrics->ConnectionClosed();
    if (const auto found = clients.find(slot.client); found != clients.end()) {
      if (slot.idle) found->second.idle.erase(slot.idle_position);
      if (slot.counted) --found->second.open;
      // Dropping the empty entry keeps the map limited to clients with connections.
      if (found->second.open == 0 && found->second.idle.empty()) clients.erase(found);
    }
    slot.idle = false;
    slot.counted = false;
  }
  drained.notify_all();
}

// Blocks until the loops have finished. A second call, or one before Listen succeeded, returns at
// once.
void HTTP::Impl::Run() {
  {
    core::MutexLock lock(mutex);
    if (!listening || ran) return;
    ran = true;
  }
  const auto run_io = [this](asio::io_context& loop) {
    // An exception from a handler leaves run(), so it is logged and the loop entered again; only a
    // normal return ends the thread.
    while (true) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        options.framework_log(fmt::format("http: I/O handler failed: {}", e.what()));
      }
    }
  };
  std::vector<std::thread> extra;
  if (loops.empty()) {
    // Counting starts at 1 because the calling thread also serves `ioc`: 4 threads means 3 extra,
    // and 0 or 1 means none.
    for (std::size_t i = 1; i < std::max<std::size_t>(1, options.io_threads); ++i) {
      extra.emplace_back(run_io, std::ref(ioc));
    }
  } else {
    for (auto& loop : loops) extra.emplace_back(run_io, std::ref(*loop));
  }
  run_io(ioc);
  for (auto& thread : extra) thread.join();
}

}  // namespace customer::http
