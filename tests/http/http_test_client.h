/*
 * Drives an HTTP server over a loopback TCP connection and returns its answers as plain values.
 * Send formats a request and SendRaw writes bytes untouched, which lets a test send broken or
 * partial requests; Read then parses one response. Exchange joins Send and Read for the usual
 * case. The other methods work below HTTP, to observe how the server ends a connection or stops
 * taking data.
 */
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace customer::http::testing {

struct ClientResponse {
  int status = 0;
  // Holds one value for each name: when a response repeats a header, the last one read replaces
  // those before it.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool keep_alive = false;
};

// A plain HTTP/1.1 client over one loopback connection, for driving the server as a real
// client would (including requests no library would send).
class TestConnection {
 public:
  explicit TestConnection(std::uint16_t port) : socket_(ioc_) {
    // Throws when nothing listens on the port, so the server must be listening before a
    // TestConnection is made.
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // A server that never answers fails the test instead of hanging it.
    timeval timeout{60, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }

  void SendRaw(std::string_view data) {
    // Returns once all the bytes are written and throws on an error; TrySendRaw is the variant for
    // a server that may already have closed.
    boost::asio::write(socket_, boost::asio::buffer(data.data(), data.size()));
  }

  void Send(std::string_view method, std::string_view target,
            const std::vector<std::pair<std::string, std::string>>& headers = {},
            std::string_view body = {}) {
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1\r\n";
    // Names and values go out unescaped and unchecked, in the given order, so a caller can send
    // malformed headers too.
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // An empty POST, PUT or PATCH still says Content-Length: 0, whereas an empty GET has no length
    // at all. A caller that passes its own Content-Length for these gets the header twice; SendRaw
    // gives full control.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n";
    request.append(body);
    SendRaw(request);
  }

  ClientResponse Read(bool head = false) {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> parser;
    // The answer to a HEAD may state the length of a body that does not follow. Without this the
    // parser would wait for those bytes.
    parser.skip(head);
    // Lifts the parser's default cap on the body, so a large response is read whole instead of
    // failing.
    parser.body_limit(boost::none);
    // The buffer is a member because a read may take in bytes of the next response. They stay
    // there for the next Read, which makes pipelined requests work.
    bhttp::read(socket_, buffer_, parser);
    auto& message = parser.get();
    ClientResponse response;
    response.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
      std::string name(field.name_string());
      // The cast to unsigned char comes first because tolower is undefined for negative values
      // other than EOF.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      response.headers[name] = std::string(field.value());
    }
    response.body = message.body();
    response.keep_alive = message.keep_alive();
    return response;
  }

  ClientResponse Exchange(std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          std::string_view body = {}) {
    Send(method, target, headers, body);
    // The comparison is case-sensitive, as HTTP methods are.
    return Read(method == "HEAD");
  }

  // True when the server closes the connection without sending anything more.
  bool ClosedByServer() {
    char byte;
    boost::system::error_code ec;
    // Waits for a byte or for the end of the stream. It reads the socket itself, so bytes that an
    // earlier Read left in buffer_ are not seen.
    const auto n = socket_.read_some(boost::asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
  }

  // True when the server closes the connection within `timeout`; whatever it sends first
  // (a refusal) is kept in Received().
  bool ClosedByServerWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{socket_.native_handle(), POLLIN, 0};
      // Waits in steps of 20 ms, so the deadline is looked at regularly even when the server stays
      // silent.
      if (::poll(&p, 1, 20) <= 0) continue;
      char chunk[4096];
      // Must not block: a blocking call could outlast the deadline.
      const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n > 0) {
        received_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // Zero bytes means an orderly close, and an error such as a reset counts as closed too. The
      // three listed codes just mean that nothing could be read this time.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
    return false;
  }
  [[nodiscard]] const std::string& Received() const { return received_; }

  // False once the server no longer takes data.
  bool TrySendRaw(std::string_view data) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // test process. A partial write also gives false.
    return ::send(socket_.native_handle(), data.data(), data.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(data.size());
  }

  void Close() {
    // Errors are ignored because the server may have closed first, in which case shutdown fails.
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  // Must be declared before the socket, which is built from it and has to be destroyed before it.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  // Grows over repeated calls of ClosedByServerWithin and is not cleared between them.
  std::string received_;
};

}  // namespace customer::http::testing
