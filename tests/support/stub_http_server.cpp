/*
 * An accept thread gives each connection a thread of its own, which reads a request, records it,
 * runs the scripted handler and writes its reply, again and again while the connection is kept.
 * The request, socket and thread lists are shared with the test's accessors, so one mutex guards
 * them. The destructor ends the accept thread first and the connections after it, since only the
 * accept thread adds to the lists it then walks.
 */
#include "support/stub_http_server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <mutex>
#include <thread>

namespace customer::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct StubHTTPServer::State {
  Handler handler;
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;

  mutable std::mutex mutex;
  bool stopping = false;
  std::vector<Request> requests;
  std::vector<std::thread> connections;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::thread accept_thread;

  void Serve(const std::shared_ptr<tcp::socket>& socket, int connection) {
    // Kept across requests: a read may take in bytes of the next request, which would be lost with
    // a fresh buffer.
    beast::flat_buffer buffer;
    for (;;) {
      if (!ServeOne(*socket, buffer, connection)) break;
    }
    beast::error_code ec;
    socket->shutdown(tcp::socket::shutdown_both, ec);
  }

  // One request and its answer; whether the connection stays for another.
  bool ServeOne(tcp::socket& socket, beast::flat_buffer& buffer, int connection) {
    http::request<http::string_body> raw;
    beast::error_code ec;
    http::read(socket, buffer, raw, ec);
    if (ec) return false;
    Request request;
    request.connection = connection;
    request.method = std::string(raw.method_string());
    request.target = std::string(raw.target());
    for (const auto& field : raw) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header sent twice keeps only its last value here.
      request.headers[name] = std::string(field.value());
    }
    request.body = raw.body();
    {
      // Recorded before the handler runs, so a test can see a request whose handler is still
      // blocking.
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    // Runs without the mutex, so a blocked handler holds up neither other connections nor
    // Requests(). Handlers can run at the same time on several threads.
    const Reply reply = handler(request);
    http::response<http::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(reply.status));
    if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = reply.body;
    const bool keep = options.keep_alive && raw.keep_alive();
    response.keep_alive(keep);
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    response.prepare_payload();
    http::write(socket, response, ec);
    return keep && !ec;
  }

  void AcceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      std::lock_guard lock(mutex);
      // Checked under the mutex after each accept, so the destructor's own connection ends the
      // loop without being listed or counted.
      if (stopping) return;
      if (ec) continue;
      sockets.push_back(socket);
      const int connection = static_cast<int>(sockets.size());
      connections.emplace_back([this, socket, connection] { Serve(socket, connection); });
    }
  }
};

StubHTTPServer::StubHTTPServer(Handler handler, Options options)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(options.port));
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Read back from the socket because with port 0 the system picks the number during bind.
  state_->port = state_->acceptor.local_endpoint().port();
  state_->accept_thread = std::thread([state = state_.get()] { state->AcceptLoop(); });
}

StubHTTPServer::~StubHTTPServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  // Wake the blocking accept with a connection of our own.
  {
    beast::error_code ec;
    tcp::socket poke(state_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), ec);
  }
  state_->accept_thread.join();
  // Clients keep idle connections open; ending them wakes the threads blocked reading them.
  for (const auto& socket : state_->sockets) ::shutdown(socket->native_handle(), SHUT_RDWR);
  for (auto& connection : state_->connections) connection.join();
}

std::string StubHTTPServer::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

int StubHTTPServer::Port() const { return state_->port; }

int StubHTTPServer::Connections() const {
  std::lock_guard lock(state_->mutex);
  // Closed connections stay in the list, so this is a running total.
  return static_cast<int>(state_->sockets.size());
}

std::vector<StubHTTPServer::Request> StubHTTPServer::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace customer::testing
