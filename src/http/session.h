#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "http/detail/header_parser.h"
#include "http/server_state.h"

namespace customer::http::detail {

// One connection: reads requests one after another, hands each that names an operation to its
// worker pool (the others, and the inline operations, are answered on the strand) and writes
// its response. All of its state is touched on its strand only.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using tcp = boost::asio::ip::tcp;

  // `slot` is the connection's entry in the admission books; it is counted out again when
  // the session ends.
  Session(tcp::socket socket, std::unique_ptr<ConnectionSlot> slot, HTTP::Impl& server);
  ~Session();
  void Start();
  [[nodiscard]] ConnectionSlot& Slot() { return *slot_; }

  // Closes the connection if it still has no request past its head: it was closed to make
  // room for a newer connection of its client.
  void Evict();

  // Graceful: an idle connection closes now, a busy one after its response. Forced: the
  // connection closes now and its request context is cancelled.
  void Shutdown(bool force);

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosed };
  const ServerOptions& Options() const;
  std::size_t HeaderPhaseBufferLimit() const;
  void DoRead();
  void StartParse();
  void OnHeader(boost::beast::error_code ec);
  void ReadBody();
  void OnReadError(boost::beast::error_code ec);
  // A request that cannot be served is answered with the framework's error body; the
  // connection stays open as for any other answer.
  void Answer(const HTTPError& error);

  // Malformed or oversized requests get the plain status line as their body, then the
  // connection closes. Unread input is drained for a moment first, because closing a socket
  // with unread data resets it and the client would never see the answer.
  void RefuseAndClose(boost::beast::http::status status);
  void Linger();
  void Dispatch();

  // While a handler runs nothing reads the socket, so a client that hangs up would go
  // unnoticed; a readable socket with nothing to read means it did, and the request's
  // context is cancelled so the handler can give up early.
  void WatchPeer();
  void Respond(Response response);
  void OnWritten(boost::beast::error_code ec);
  void Close();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  // Only a refused connection lingers; the others never pay for its buffer.
  std::unique_ptr<std::array<char, 4096>> linger_buffer_;
  HTTP::Impl& server_;
  std::unique_ptr<ConnectionSlot> slot_;
  // When the request being read began; its head and its whole are timed from here.
  std::chrono::steady_clock::time_point request_started_{};
  std::string remote_;
  State state_ = State::kIdle;
  bool close_after_response_ = false;
  bool peer_gone_ = false;
  bool keep_alive_ = false;
  bool keep_alive_after_write_ = false;
  bool is_head_ = false;
  unsigned version_ = 11;
  std::optional<core::Context> request_context_;
};

}  // namespace customer::http::detail
