// The REST frame's floor: the service's Beast/Asio arrangement (I/O threads, a strand per
// connection, idle and read deadlines, the handler on a worker pool and the answer posted back
// to the connection's strand, the peer watch while the handler runs) around a handler that
// answers a tiny JSON body. No validation, no token, no routing: what is left is what any
// request costs the frame, so the service's cost per request can be compared with it.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kProgram = "bench-floor";
constexpr const char* kUsage = R"(usage: bench-floor [--port N] [--io-threads N] [--workers N]
                   [--inline 0|1] [--peer-watch 0|1]

Serves every request on 127.0.0.1 with 200 {"status":"ok"} through the service's HTTP frame
arrangement, until SIGTERM or SIGINT; then exits 0. The first line on standard output is
"PORT <n>", the bound port.

  --port        port to listen on (default 0: a free one)
  --io-threads  threads running socket I/O (default 2, as the service)
  --workers     threads running handlers (default 16, as the service)
  --inline      1 answers on the connection's I/O strand instead of hopping to a worker
                and back (default 0, as the service)
  --peer-watch  1 watches the socket for a hang-up while the handler runs (default 1, as
                the service)
)";

// The service's limits, so the parser does the same bounded work.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// The parser counts against these while it reads: 1 << 20 is 1048576 bytes of header, 8 << 20 is
// 8388608 of body. Passing either one fails the read, and the connection closes with no answer.
constexpr std::uint64_t kMaxBodyBytes = 8 << 20;
constexpr std::chrono::seconds kTimeout{20};
constexpr std::string_view kBody = R"({"status":"ok"})";

// Members are destroyed in reverse order, so the worker pool, whose queued tasks hold sessions and
// work guards on ioc, goes before ioc does.
struct Server {
  asio::io_context ioc;
  asio::thread_pool workers;
  bool inline_answer = false;
  bool peer_watch = true;

  // io_threads is a concurrency hint here and starts nothing; main runs ioc on that many threads.
  // The pool starts its own threads at once.
  Server(int io_threads, std::size_t worker_threads) : ioc(io_threads), workers(worker_threads) {}
};

// One connection, cycling through read, dispatch and respond until an error or the end of
// keep-alive. Its handlers run on the socket's strand, so the members need no lock, and each
// pending handler holds a shared_ptr, so the session is freed once none is left.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& server) : stream_(std::move(socket)), server_(server) {}

  void Start() {
    // The caller is on the listener's strand, so this moves over to the connection's own.
    // shared_from_this needs an owning shared_ptr to exist already.
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

 private:
  void DoRead() {
    // A client may send two requests in one go; the second is then already in buffer_, and waiting
    // on the socket for it could stall until the deadline.
    if (buffer_.size() > 0) {
      StartParse();
      return;
    }
    stream_.expires_after(kTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Close();
                              // The bytes landed in the prepared area and stay invisible to the
                              // parser until committed.
                              self->buffer_.commit(n);
                              self->StartParse();
                            });
  }

  void StartParse() {
    // A parser takes one message, so each request gets a new one, with its limits set before
    // reading.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    // Replaces the idle deadline. ReadBody does not renew it, so header and body together have 20
    // s.
    stream_.expires_after(kTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec) return self->Close();
                               self->ReadBody();
                             });
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->Close();
                        self->Dispatch();
                      });
  }

  void Dispatch() {
    // The handler's time is not bounded by the stream; Respond sets a deadline again for the
    // write.
    stream_.expires_never();
    auto request = parser_->release();
    parser_.reset();
    // Kept apart because the request moves to the worker and is gone by the time Respond needs
    // these two values.
    keep_alive_ = request.keep_alive();
    version_ = request.version();
    handling_ = true;
    if (server_.inline_answer) {
      Respond();
      return;
    }
    if (server_.peer_watch) WatchPeer();
    // The worker touches no session state beyond the executor; the answer is built back on the
    // strand. The work guard keeps ioc running even if this connection has no socket operation
    // pending meanwhile.
    asio::post(server_.workers, [self = shared_from_this(), request = std::move(request),
                                 busy = asio::make_work_guard(stream_.get_executor())]() mutable {
      asio::post(self->stream_.get_executor(), [self] { self->Respond(); });
    });
  }

  void WatchPeer() {
    // With bytes of a further request already buffered there is no watch; a hang-up then shows at
    // the write or the next read.
    if (buffer_.size() > 0) return;
    // Waits on the socket beneath the stream, so no deadline applies and no bytes are consumed.
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          // Respond's cancel arrives as ec; handling_ covers a wait that had completed before the
          // cancel but whose handler runs after it.
          if (ec || !self->handling_) return;
          char byte = 0;
          const ssize_t n =
              ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          // Zero means the peer closed its side, and a lasting error counts the same: the answer
          // is still tried, then the connection closes. A byte (n == 1) ends the watch, since
          // waiting again would fire at once; it was only peeked, so the next read gets it.
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            self->keep_alive_ = false;
          } else if (n < 0) {
            self->WatchPeer();
          }
        });
  }

  void Respond() {
    handling_ = false;
    // Cancels everything pending on the socket, which here is at most the watch, so it must come
    // before the write starts.
    if (server_.peer_watch && !server_.inline_answer) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    response_ = {};
    response_.version(version_);
    response_.result(bhttp::status::ok);
    response_.set(bhttp::field::content_type, "application/json");
    response_.body() = kBody;
    response_.keep_alive(keep_alive_);
    // Sets Content-Length from the body, 15 bytes here, so it has to follow the body's assignment.
    response_.prepare_payload();
    stream_.expires_after(kTimeout);
    // The write refers to response_ until it completes, which is why the response is a member and
    // not a local.
    bhttp::async_write(stream_, response_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         self->response_ = {};
                         if (ec || !self->keep_alive_) return self->Close();
                         self->DoRead();
                       });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> response_;
  Server& server_;
  bool keep_alive_ = false;
  bool handling_ = false;
  unsigned version_ = 11;
};

// Its handlers capture a bare this, so main keeps it alive until the I/O threads are joined. Once
// started, the acceptor is used on strand_ alone.
class Listener {
 public:
  Listener(Server& server, tcp::acceptor acceptor)
      : server_(server), strand_(asio::make_strand(server.ioc)), acceptor_(std::move(acceptor)) {}

  void Start() {
    asio::post(strand_, [this] { Accept(); });
  }
  void Stop() {
    asio::post(strand_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
  }

 private:
  void Accept() {
    acceptor_.async_accept(
        asio::make_strand(server_.ioc),
        asio::bind_executor(strand_, [this](beast::error_code ec, tcp::socket socket) {
          // Closing ends the loop; any other error skips that connection and accepts again.
          if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
          if (!ec) std::make_shared<Session>(std::move(socket), server_)->Start();
          Accept();
        }));
  }

  Server& server_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(kProgram, kUsage,
                         {{"--port", "0"},
                          {"--io-threads", "2"},
                          {"--workers", "16"},
                          {"--inline", "0"},
                          {"--peer-watch", "1"}});
  options.Parse(argc, argv);
  const auto port = static_cast<std::uint16_t>(options.Integer("--port", 0, 65535));
  const auto io_threads = static_cast<int>(options.Integer("--io-threads", 1, 64));
  const auto workers = static_cast<std::size_t>(options.Integer("--workers", 1, 256));

  Server server(io_threads, workers);
  server.inline_answer = options.Integer("--inline", 0, 1) == 1;
  server.peer_watch = options.Integer("--peer-watch", 0, 1) == 1;

  tcp::acceptor acceptor(server.ioc);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure. The option
  // has to be set before bind to count.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    bench::Die(kProgram,
               "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  // With port 0 the system picks one at bind, so it is read back here, before the acceptor is
  // moved away.
  const auto bound = acceptor.local_endpoint().port();

  Listener listener(server, std::move(acceptor));
  asio::signal_set signals(server.ioc, SIGTERM, SIGINT);
  signals.async_wait([&](beast::error_code, int) {
    listener.Stop();
    server.ioc.stop();
  });
  listener.Start();
  // The socket is already listening, so a client may connect as soon as it reads this line. The
  // flush matters when output is a pipe, which is buffered.
  std::printf("PORT %u\n", static_cast<unsigned>(bound));
  std::fflush(stdout);

  const auto run = [&server] { server.ioc.run(); };
  std::vector<std::thread> threads;
  // Counts from 1 because the main thread is the remaining one: with 2, one thread is started
  // here.
  for (int i = 1; i < io_threads; ++i) threads.emplace_back(run);
  run();
  for (auto& thread : threads) thread.join();
  // After the I/O threads have ended no new work reaches the pool; stop drops queued tasks and
  // join waits for running ones.
  server.workers.stop();
  server.workers.join();
  return 0;
}
