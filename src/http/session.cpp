#include "http/session.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/string.hpp>
#include <cerrno>
#include <chrono>
#include <string_view>

namespace customer::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

Session::Session(tcp::socket socket, std::unique_ptr<ConnectionSlot> slot, HTTP::Impl& server)
    : stream_(std::move(socket)), server_(server), slot_(std::move(slot)) {
  beast::error_code ec;
  const auto peer = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(peer);
}

Session::~Session() { server_.Unregister(*slot_); }

void Session::Start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
}

// Graceful: an idle connection closes now, a busy one after its response. Forced: the
// connection closes now and its request context is cancelled.
void Session::Shutdown(bool force) {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this(), force] {
    if (self->state_ == State::kClosed) return;
    if (force) {
      if (self->request_context_) self->request_context_->Cancel();
      self->Close();
    } else if (self->state_ == State::kIdle) {
      self->Close();
    } else {
      self->close_after_response_ = true;
    }
  });
}

void Session::Evict() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    // A connection whose head completed meanwhile found itself counted out and answers 503
    // on its own.
    if (self->state_ == State::kIdle || self->state_ == State::kReading) self->Close();
  });
}

const ServerOptions& Session::Options() const { return server_.options; }

std::size_t Session::HeaderPhaseBufferLimit() const {
  // Headers up to their limit, plus one read beyond them.
  return Options().max_header_bytes + (64 << 10);
}

void Session::DoRead() {
  if (state_ == State::kClosed) return;
  if (server_.stopping.load() || close_after_response_ || !server_.MarkIdle(*slot_)) {
    Close();
    return;
  }
  state_ = State::kIdle;
  if (buffer_.size() > 0) {
    StartParse();
    return;
  }
  // Waiting for the next request on a kept-alive connection is bounded by the idle time. While
  // it waits the connection holds no more than a request head of the usual size needs (a
  // bearer token included); the parser reads on for a larger one. Thousands of kept-alive
  // connections would otherwise each keep the last request's buffer.
  stream_.expires_after(Options().idle_timeout);
  constexpr std::size_t kIdleReadBytes = 2048;
  if (buffer_.capacity() > kIdleReadBytes) buffer_.shrink_to_fit();
  stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) {
                              self->Close();
                              return;
                            }
                            self->buffer_.commit(n);
                            self->StartParse();
                          });
}

void Session::StartParse() {
  if (state_ == State::kClosed) return;
  state_ = State::kReading;
  // The header limit stops the parser before the buffer gets here; this cap only makes sure
  // nothing else lets it grow.
  buffer_.max_size(std::max(buffer_.size(), HeaderPhaseBufferLimit()));
  parser_.emplace(Options().max_header_count, Options().max_chunk_extension_bytes);
  parser_->header_limit(static_cast<std::uint32_t>(Options().max_header_bytes));
  parser_->body_limit(Options().max_body_bytes);
  // The head must arrive within its own time and the whole request within the read time,
  // both from the first byte, however the client paces its bytes.
  request_started_ = std::chrono::steady_clock::now();
  stream_.expires_at(request_started_ + std::min(Options().header_timeout, Options().read_timeout));
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(beast::error_code ec) {
  if (ec) {
    OnReadError(ec);
    return;
  }
  if (!server_.MarkBusy(*slot_)) {
    // Closed to make room just as its head completed.
    RefuseAndClose(bhttp::status::service_unavailable);
    return;
  }
  stream_.expires_at(request_started_ + Options().read_timeout);
  if (!parser_->is_done() && parser_->version >= 11 &&
      EqualsIgnoreCase(parser_->Header("Expect"), "100-continue")) {
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                        if (write_ec) {
                          self->Close();
                          return;
                        }
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void Session::ReadBody() {
  // A body with a length is consumed as it arrives. A chunked body leaves unparsed only the
  // chunk-size line (with its extensions) or the trailer it is waiting for the end of, so a
  // read buffer of little more than what it holds now bounds both; the parser holds the
  // extensions to their exact bound.
  if (parser_->chunked()) {
    buffer_.max_size(buffer_.size() + Options().max_chunk_extension_bytes + kChunkLineSlack);
  }
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->OnReadError(ec);
                        return;
                      }
                      self->Dispatch();
                    });
}

void Session::OnReadError(beast::error_code ec) {
  if (state_ == State::kClosed) return;
  if (ec == bhttp::error::header_limit) {
    RefuseAndClose(bhttp::status::request_header_fields_too_large);

  } else if (ec == bhttp::error::body_limit) {
    RefuseAndClose(bhttp::status::payload_too_large);
  } else if (IsMalformedRequest(ec)) {
    // Malformed, including a chunk line or trailer that overran its buffer (buffer_overflow).
    RefuseAndClose(bhttp::status::bad_request);
  } else {
    // The client went away, timed out or the server is stopping: nobody to answer.
    Close();
  }
}

// Malformed or oversized requests get the plain status line as their body, then the
// connection closes. Unread input is drained for a moment first, because closing a socket
// with unread data resets it and the client would never see the answer.
void Session::RefuseAndClose(bhttp::status status) {
  state_ = State::kWriting;
  server_.logger->Warn(
      "refused request on <Session> of <HTTP>",
      {{"client", boost::json::string(remote_)}, {"status", static_cast<unsigned>(status)}});
  parser_.reset();
  // The refused request's bytes are not needed any more; the linger reads into its own array.
  buffer_.clear();
  buffer_.shrink_to_fit();
  auto response = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
  response->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response->body() = fmt::format("{} {}", static_cast<unsigned>(status),
                                 std::string_view(bhttp::obsolete_reason(status)));
  response->keep_alive(false);
  response->prepare_payload();
  stream_.expires_after(Options().write_timeout);
  bhttp::async_write(stream_, *response,
                     [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                       if (ec) {
                         self->Close();
                         return;
                       }
                       beast::error_code ignored;
                       self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                       self->stream_.expires_after(kLingerTime);
                       self->Linger();
                     });
}

void Session::Linger() {
  if (!linger_buffer_) linger_buffer_ = std::make_unique<std::array<char, 4096>>();
  stream_.async_read_some(asio::buffer(*linger_buffer_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) {
                              self->Close();
                              return;
                            }
                            self->Linger();
                          });
}

void Session::Answer(const HTTPError& error) {
  state_ = State::kHandling;
  Respond(FrameworkErrorResponse(error));
}

void Session::Dispatch() {
  state_ = State::kHandling;
  stream_.expires_never();
  RequestParser& message = *parser_;
  keep_alive_ = message.keep_alive();
  version_ = message.version;
  is_head_ = message.verb == bhttp::verb::head;
  // A large request leaves a large buffer behind; an idle connection keeps only a small one.
  buffer_.max_size(std::max(buffer_.size(), HeaderPhaseBufferLimit()));
  if (buffer_.capacity() > Options().kept_buffer_bytes) buffer_.shrink_to_fit();

  const std::string_view target = OriginForm(message.target);
  if (QueryParameterCount(target) > Options().max_query_params) {
    parser_.reset();
    Answer(HTTPError{400, "too many query parameters", {}});
    return;
  }
  Request request(std::move(message.method), target);
  for (auto& [name, value] : message.headers) request.AddHeader(std::move(name), std::move(value));
  request.SetBody(std::move(message.body));
  request.SetRemoteAddress(remote_);
  parser_.reset();
  // A request that names no operation is answered here: the answer needs neither a worker
  // nor a request context, and the two thread hops cost more than the answer itself.
  auto match = server_.Route(request);
  if (!match) {
    server_.CountUnmatched(match.error());
    Answer(match.error());
    return;
  }
  request_context_ = core::Context::WithTimeout(server_.root, Options().handler_timeout);
  request.SetContext(*request_context_);
  if (server_.RunsInline(match->operation)) {
    Respond(server_.Handle(request, *match));
    return;
  }

  WatchPeer();
  // The I/O threads must keep running until the answer is back on this connection's strand,
  // even when nothing else is pending on them.
  auto& workers = server_.WorkersFor(match->operation);
  asio::post(
      workers, [self = shared_from_this(), request = std::move(request), match = std::move(*match),
                busy = asio::make_work_guard(stream_.get_executor())]() mutable {
        Response response = self->server_.Handle(request, match);
        asio::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
          self->Respond(std::move(response));
        });
      });
}

// While a handler runs nothing reads the socket, so a client that hangs up would go
// unnoticed; a readable socket with nothing to read means it did, and the request's
// context is cancelled so the handler can give up early.
void Session::WatchPeer() {
  if (buffer_.size() > 0) return;  // more requests are already buffered (pipelining)
  stream_.socket().async_wait(
      tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec || self->state_ != State::kHandling) return;
        char byte = 0;
        const ssize_t n =
            ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          self->peer_gone_ = true;
          if (self->request_context_) self->request_context_->Cancel();
        } else if (n < 0) {
          self->WatchPeer();
        }
        // n > 0: the client already sent its next request; it will be read after this one.
      });
}

void Session::Respond(Response response) {
  if (state_ == State::kClosed) return;
  // Cut while its handler ran on this strand: the cut's close is queued behind the handler,
  // and the answer must not slip out before it.
  if (server_.cut.load()) {
    Close();
    return;
  }
  if (response.status < 100 || response.status > 999) {
    server_.options.framework_log(
        fmt::format("http: handler answered with invalid status {}", response.status));
    response = FrameworkErrorResponse(HTTPError{500, "Internal Server Error", {}});
  }
  // These statuses carry no body; the writer would throw on one, out of this I/O thread.
  const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
  if (bodiless && !response.body.empty()) {
    server_.options.framework_log(
        fmt::format("http: handler answered status {} with a body", response.status));
    response = FrameworkErrorResponse(HTTPError{500, "Internal Server Error", {}});
  }
  beast::error_code ignored;
  stream_.socket().cancel(ignored);  // ends the peer watch

  response_ = {};
  response_.version(version_);
  response_.result(static_cast<unsigned>(response.status));
  if (!response.content_type.empty())
    response_.set(bhttp::field::content_type, response.content_type);
  for (const auto& [name, value] : response.headers) response_.set(name, value);
  // A HEAD answer carries the status and headers only.
  if (!is_head_) response_.body() = std::move(response.body);
  keep_alive_after_write_ =
      keep_alive_ && !close_after_response_ && !peer_gone_ && !server_.stopping.load();
  response_.keep_alive(keep_alive_after_write_);
  response_.prepare_payload();

  state_ = State::kWriting;
  stream_.expires_after(Options().write_timeout);
  bhttp::async_write(
      stream_, response_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWritten(ec); });
}

void Session::OnWritten(beast::error_code ec) {
  request_context_.reset();
  // The answer's body is not kept while the connection waits for the next request.
  response_ = {};
  if (ec) {
    if (!peer_gone_ && ec != asio::error::operation_aborted) {
      server_.options.framework_log(
          fmt::format("http: failed to write response to {}: {}", remote_, ec.message()));
    }
    Close();
    return;
  }
  if (!keep_alive_after_write_) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    Close();
    return;
  }
  DoRead();
}

void Session::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace customer::http::detail
