/*
 * Runs an accept loop and one session per connection as coroutines on the io_context. A session
 * reads a request, passes it to the peer's Handle and writes the response, until the client
 * leaves, a timeout strikes or the connection is not to be kept alive. Handle runs inside the
 * coroutine, so a slow one holds its thread.
 */
#include "http_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <iostream>

namespace customer::sandbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);
// Makes operations return their error code as a value instead of throwing it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> Session(beast::tcp_stream stream, std::shared_ptr<const HTTPPeer> peer) {
  // Lives across requests because a read may already take in bytes of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(kIdleTimeout);
    Request request;
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, kAwait);
    if (read_error) break;
    Response response = peer->Handle(request);
    // Must precede need_eof, which depends on the keep-alive setting to tell whether the
    // connection has to close.
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    const bool close = response.need_eof();
    // Sets the timeout afresh, so time spent in Handle is not taken from the write.
    stream.expires_after(kIdleTimeout);
    auto [write_error, written] = co_await http::async_write(stream, response, kAwait);
    if (write_error || close) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, std::shared_ptr<const HTTPPeer> peer) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kAwait);
    // Closing the acceptor aborts the wait, which ends the loop; other errors are logged and
    // accepting goes on.
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      std::cerr << "sandbox-peers: " << peer->Name() << ": accept failed: " << error.message()
                << "\n";
      continue;
    }
    // The session shares ownership of the peer, so it can outlast the listener.
    asio::co_spawn(acceptor.get_executor(), Session(beast::tcp_stream(std::move(socket)), peer),
                   asio::detached);
  }
}

}  // namespace

HTTPListener::HTTPListener(asio::io_context& io, const std::string& host, unsigned short port,
                           std::shared_ptr<const HTTPPeer> peer)
    : acceptor_(io), host_(host), peer_(std::move(peer)) {
  const tcp::endpoint endpoint(asio::ip::make_address(host), port);
  acceptor_.open(endpoint.protocol());
  // Must come between open and bind. It lets a restarted program bind while old connections on the
  // port are still winding down.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
}

void HTTPListener::Start() {
  // The loop refers to this object's acceptor, so the listener must stay in place while it runs.
  asio::co_spawn(acceptor_.get_executor(), Accept(acceptor_, peer_), asio::detached);
}

// Asks the socket, so a listener created with port 0 reports the port the system chose.
unsigned short HTTPListener::Port() const { return acceptor_.local_endpoint().port(); }

std::string HTTPListener::BaseURL() const {
  const bool v6 = acceptor_.local_endpoint().address().is_v6();
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(Port()) +
         std::string(peer_->BasePath());
}

}  // namespace customer::sandbox
