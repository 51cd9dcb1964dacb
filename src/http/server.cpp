#include "http/server.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "http/validator.h"

namespace customer::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxStackBytes = 4096;
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};
constexpr std::chrono::milliseconds kDrainPollInterval{20};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The calling thread's stack, symbolised where possible, at most 4 KiB.
std::string CurrentStack() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string stack;
  for (int i = 0; i < count; ++i) {
    if (symbols != nullptr) {
      stack += symbols[i];
    } else {
      stack += fmt::format("{}", frames[i]);
    }
    stack.push_back('\n');
    if (stack.size() >= kMaxStackBytes) break;
  }
  std::free(symbols);  // NOLINT: backtrace_symbols hands out one malloc'ed block
  if (stack.size() > kMaxStackBytes) stack.resize(kMaxStackBytes);
  return stack;
}

Response FrameworkErrorResponse(const HTTPError& error) {
  boost::json::object body;
  body["message"] = error.message;
  return Response::JSON(error.status, body);
}

// A request target may come in absolute form ("http://host/path?query"); only the part from
// the path on names the resource.
std::string_view OriginForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
      const auto slash = target.find('/', scheme.size());
      if (slash == std::string_view::npos) {
        const auto question = target.find('?', scheme.size());
        return question == std::string_view::npos ? std::string_view("/") : target.substr(question);
      }
      return target.substr(slash);
    }
  }
  return target;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

namespace server_detail {
class Session;
}  // namespace server_detail
using server_detail::Session;

struct HTTP::Impl {
  Impl(core::LoggerPtr logger_in, std::shared_ptr<const openapi::Document> document,
       AuthenticationFunc authenticate, ServerOptions options_in)
      : logger(std::move(logger_in)),
        validator(std::move(document), std::move(authenticate)),
        options(std::move(options_in)),
        root(core::Context::WithCancel(core::Context::Background())),
        ioc(static_cast<int>(std::max<std::size_t>(1, options.io_threads))),
        work(asio::make_work_guard(ioc)),
        accept_strand(asio::make_strand(ioc)),
        accept_timer(accept_strand),
        workers(std::max<std::size_t>(1, options.worker_threads)) {
    if (!options.framework_log)
      options.framework_log = [](std::string_view line) { core::PlainLog(line); };
  }

  ~Impl();

  core::Status Listen(std::string_view host, std::string_view port);
  void Run();
  core::Status Stop(const core::Context& context);

  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void Register(const std::shared_ptr<Session>& session);
  void Unregister();
  std::vector<std::shared_ptr<Session>> LiveSessions();
  void CutEverything();

  // Recovery, validation and routing of one request; runs on a worker thread.
  Response Handle(Request& request);
  HandlerResult Serve(Request& request);

  core::LoggerPtr logger;
  RequestValidator validator;
  Router router;
  ServerOptions options;

  std::mutex mutex;
  std::condition_variable drained;
  std::size_t session_count = 0;
  std::list<std::weak_ptr<Session>> sessions;
  std::atomic<bool> stopping{false};
  bool ran = false;
  bool listening = false;
  std::uint16_t port = 0;

  core::Context root;  // parent of every request context; cancelled when requests are cut

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::strand<asio::io_context::executor_type> accept_strand;
  std::optional<tcp::acceptor> acceptor;  // used on accept_strand once serving
  asio::steady_timer accept_timer;
  asio::thread_pool workers;
};

namespace server_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Malformed requests, as opposed to a connection that ended or timed out mid-request.
bool IsMalformedRequest(const beast::error_code& ec) {
  static const auto& http_category = bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec.category() != http_category) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

// Parses one request into plain strings. Beast's own message type cannot hold a header
// value above 64 KiB, while the server admits a megabyte of headers in any shape.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 11;
  bhttp::verb verb = bhttp::verb::unknown;
  Request::Pairs headers;
  std::string body;

  [[nodiscard]] std::string_view Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (beast::iequals(key, name)) return value;
    }
    return {};
  }

 private:
  void on_request_impl(bhttp::verb verb_in, beast::string_view method_in,
                       beast::string_view target_in, int version_in, beast::error_code&) override {
    verb = verb_in;
    method = std::string(method_in);
    target = std::string(target_in);
    version = static_cast<unsigned>(version_in);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         beast::error_code&) override {
    if (content_length)
      body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*content_length, 1 << 20)));
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                 beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// One connection: reads requests one after another, hands each to the worker pool and
// writes its response. All of its state is touched on its strand only.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HTTP::Impl& server) : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(peer);
  }

  ~Session() { server_.Unregister(); }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

  // Graceful: an idle connection closes now, a busy one after its response. Forced: the
  // connection closes now and its request context is cancelled.
  void Shutdown(bool force) {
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

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosed };

  const ServerOptions& Options() const { return server_.options; }

  void DoRead() {
    if (state_ == State::kClosed) return;
    if (server_.stopping.load() || close_after_response_) {
      Close();
      return;
    }
    state_ = State::kIdle;
    if (buffer_.size() > 0) {
      StartParse();
      return;
    }
    // Waiting for the next request on a kept-alive connection is bounded by the idle time.
    stream_.expires_after(Options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) {
                                self->Close();
                                return;
                              }
                              self->buffer_.commit(n);
                              self->StartParse();
                            });
  }

  void StartParse() {
    if (state_ == State::kClosed) return;
    state_ = State::kReading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(Options().max_header_bytes));
    parser_->body_limit(Options().max_body_bytes);
    // The whole request, headers and body, must arrive within the read time.
    stream_.expires_after(Options().read_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      OnReadError(ec);
      return;
    }
    if (!parser_->is_done() && parser_->version >= 11 &&
        beast::iequals(parser_->Header("Expect"), "100-continue")) {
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

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) {
                          self->OnReadError(ec);
                          return;
                        }
                        self->Dispatch();
                      });
  }

  void OnReadError(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec == bhttp::error::header_limit) {
      RefuseAndClose(bhttp::status::request_header_fields_too_large);
    } else if (ec == bhttp::error::body_limit) {
      RefuseAndClose(bhttp::status::payload_too_large);
    } else if (IsMalformedRequest(ec)) {
      RefuseAndClose(bhttp::status::bad_request);
    } else {
      // The client went away, timed out or the server is stopping: nobody to answer.
      Close();
    }
  }

  // Malformed or oversized requests get the plain status line as their body, then the
  // connection closes. Unread input is drained for a moment first, because closing a socket
  // with unread data resets it and the client would never see the answer.
  void RefuseAndClose(bhttp::status status) {
    state_ = State::kWriting;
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

  void Linger() {
    stream_.async_read_some(asio::buffer(linger_buffer_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) {
                                self->Close();
                                return;
                              }
                              self->Linger();
                            });
  }

  void Dispatch() {
    state_ = State::kHandling;
    stream_.expires_never();
    RequestParser& message = *parser_;
    Request request(std::move(message.method), OriginForm(message.target));
    for (auto& [name, value] : message.headers)
      request.AddHeader(std::move(name), std::move(value));
    request.SetBody(std::move(message.body));
    request.SetRemoteAddress(remote_);
    keep_alive_ = message.keep_alive();
    version_ = message.version;
    is_head_ = message.verb == bhttp::verb::head;
    parser_.reset();
    request_context_ = core::Context::WithTimeout(server_.root, Options().handler_timeout);
    request.SetContext(*request_context_);

    WatchPeer();
    // The I/O threads must keep running until the answer is back on this connection's strand,
    // even when nothing else is pending on them.
    asio::post(server_.workers, [self = shared_from_this(), request = std::move(request),
                                 busy = asio::make_work_guard(stream_.get_executor())]() mutable {
      Response response = self->server_.Handle(request);
      asio::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->Respond(std::move(response));
      });
    });
  }

  // While a handler runs nothing reads the socket, so a client that hangs up would go
  // unnoticed; a readable socket with nothing to read means it did, and the request's
  // context is cancelled so the handler can give up early.
  void WatchPeer() {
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

  void Respond(Response response) {
    if (state_ == State::kClosed) return;
    if (response.status < 100 || response.status > 999) {
      server_.options.framework_log(
          fmt::format("http: handler answered with invalid status {}", response.status));
      response = FrameworkErrorResponse(HTTPError{500, "Internal Server Error", {}});
    }
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the peer watch

    response_ = {};
    response_.version(version_);
    response_.result(static_cast<unsigned>(response.status));
    if (!response.content_type.empty())
      response_.set(bhttp::field::content_type, response.content_type);
    // A HEAD answer carries the status and headers only.
    if (!is_head_) response_.body() = std::move(response.body);
    response_.keep_alive(keep_alive_ && !close_after_response_ && !peer_gone_ &&
                         !server_.stopping.load());
    response_.prepare_payload();

    state_ = State::kWriting;
    stream_.expires_after(Options().write_timeout);
    bhttp::async_write(
        stream_, response_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWritten(ec); });
  }

  void OnWritten(beast::error_code ec) {
    request_context_.reset();
    if (ec) {
      if (!peer_gone_ && ec != asio::error::operation_aborted) {
        server_.options.framework_log(
            fmt::format("http: failed to write response to {}: {}", remote_, ec.message()));
      }
      Close();
      return;
    }
    if (!response_.keep_alive()) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      Close();
      return;
    }
    DoRead();
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  bhttp::response<bhttp::string_body> response_;
  std::array<char, 4096> linger_buffer_{};
  HTTP::Impl& server_;
  std::string remote_;
  State state_ = State::kIdle;
  bool close_after_response_ = false;
  bool peer_gone_ = false;
  bool keep_alive_ = false;
  bool is_head_ = false;
  unsigned version_ = 11;
  std::optional<core::Context> request_context_;
};

}  // namespace server_detail

HTTP::Impl::~Impl() {
  stopping = true;
  CutEverything();
  // Handlers still running finish first; what they post back is dropped with the context.
  workers.join();
  ioc.stop();
}

core::Status HTTP::Impl::Listen(std::string_view host, std::string_view port_text) {
  const std::string address = fmt::format("{}:{}", host, port_text);
  logger->Info(fmt::format("starting http server on {}", address));
  const auto fail = [&](std::string reason) -> core::Status {
    auto error = core::Error::Plain(fmt::format("listen tcp {}: {}", address, reason));
    logger->Error("http listen error: ", {core::ErrorField(error)});
    return core::Fail(error);
  };
  if (listening) return fail("the server is already listening");

  std::uint16_t port_number = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port_number);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return fail(fmt::format("invalid port \"{}\"", port_text));
  }

  std::vector<tcp::endpoint> endpoints;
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
    port = candidate.local_endpoint().port();
    acceptor.emplace(std::move(candidate));
    listening = true;
    asio::post(accept_strand, [this] { DoAccept(); });
    return {};
  }
  return fail(last_error.message());
}

void HTTP::Impl::DoAccept() {
  if (!acceptor || !acceptor->is_open()) return;
  acceptor->async_accept(
      asio::make_strand(ioc),
      asio::bind_executor(accept_strand, [this](beast::error_code ec, tcp::socket socket) {
        OnAccept(ec, std::move(socket));
      }));
}

void HTTP::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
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
  auto session = std::make_shared<Session>(std::move(socket), *this);
  Register(session);
  session->Start();
  DoAccept();
}

void HTTP::Impl::Register(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex);
  sessions.remove_if([](const auto& weak) { return weak.expired(); });
  sessions.push_back(session);
  ++session_count;
}

void HTTP::Impl::Unregister() {
  {
    std::lock_guard lock(mutex);
    --session_count;
  }
  drained.notify_all();
}

std::vector<std::shared_ptr<Session>> HTTP::Impl::LiveSessions() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(mutex);
  for (const auto& weak : sessions) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

void HTTP::Impl::CutEverything() {
  asio::post(accept_strand, [this] {
    beast::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    accept_timer.cancel();
  });
  // Connections close before handlers learn of it, so no late answer slips out.
  for (const auto& session : LiveSessions()) session->Shutdown(true);
  root.Cancel();
  work.reset();
}

void HTTP::Impl::Run() {
  {
    std::lock_guard lock(mutex);
    if (!listening || ran) return;
    ran = true;
  }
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
  for (std::size_t i = 1; i < std::max<std::size_t>(1, options.io_threads); ++i) {
    extra.emplace_back(run_io);
  }
  run_io();
  for (auto& thread : extra) thread.join();
}

core::Status HTTP::Impl::Stop(const core::Context& context) {
  stopping = true;
  logger->Info("shutting down server...");
  asio::post(accept_strand, [this] {
    beast::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    accept_timer.cancel();
  });
  for (const auto& session : LiveSessions()) session->Shutdown(false);

  {
    std::unique_lock lock(mutex);
    while (session_count > 0 && !context.Done()) {
      drained.wait_for(lock, kDrainPollInterval);
    }
    if (session_count == 0) {
      lock.unlock();
      work.reset();
      return {};
    }
  }
  CutEverything();
  auto cause = core::Error::Plain(context.Err().value_or(core::kContextCanceled));
  return core::Fail(cause.Wrap("failed to shutdown server"));
}

Response HTTP::Impl::Handle(Request& request) {
  HandlerResult result;
  try {
    result = Serve(request);
  } catch (const std::exception& e) {
    options.framework_log(fmt::format("[PANIC RECOVER] {} {}\n", e.what(), CurrentStack()));
    result = std::unexpected(HTTPError{500, "Internal Server Error", e.what()});
  } catch (...) {
    options.framework_log(
        fmt::format("[PANIC RECOVER] {} {}\n", "unknown exception", CurrentStack()));
    result = std::unexpected(HTTPError{500, "Internal Server Error", "unknown exception"});
  }
  if (!result) return FrameworkErrorResponse(result.error());
  return std::move(*result);
}

HandlerResult HTTP::Impl::Serve(Request& request) {
  auto operation = validator.Validate(request);
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto match = router.Find(request.Method(), request.Path());
  if (!match) {
    if (match.error() == Router::Miss::kMethodNotAllowed) return Fail(405, "Method Not Allowed");
    return Fail(404, "Not Found");
  }
  request.SetPathParams(std::move(match->params));
  return (*match->handler)(request);
}

HTTP::HTTP(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTP::~HTTP() = default;

Router& HTTP::Routes() { return impl_->router; }

core::Status HTTP::Listen(std::string_view host, std::string_view port) {
  return impl_->Listen(host, port);
}

std::uint16_t HTTP::Port() const { return impl_->port; }

void HTTP::Run() { impl_->Run(); }

core::Status HTTP::Stop(const core::Context& context) { return impl_->Stop(context); }

core::Result<std::unique_ptr<HTTP>> NewHTTP(core::LoggerPtr logger,
                                            std::shared_ptr<const openapi::Document> swagger,
                                            AuthenticationFunc authenticate,
                                            ServerOptions options) {
  if (!logger) {
    return core::Fail("failed to init http server: logger is nil <NewHTTP>", core::ErrInvalidArgs);
  }
  if (!swagger) {
    return core::Fail("failed to init http server: swagger is nil <NewHTTP>", core::ErrInvalidArgs);
  }
  if (!authenticate) {
    return core::Fail("failed to init http server: AuthenticationFunc is nil <NewHTTP>",
                      core::ErrInvalidArgs);
  }
  auto impl = std::make_unique<HTTP::Impl>(std::move(logger), std::move(swagger),
                                           std::move(authenticate), std::move(options));
  return std::unique_ptr<HTTP>(new HTTP(std::move(impl)));
}

}  // namespace customer::http
