#pragma once

// The server's shared state, seen by the listener, the sessions and the shutdown path.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "http/detail/worker_classes.h"
#include "http/server.h"
#include "http/validator.h"

namespace customer::http {

namespace detail {
class Session;

// A connection's entry in the admission books. Its fields are read and written only by the
// Impl methods that hold Impl::mutex (they say so with REQUIRES).
struct ConnectionSlot {
  boost::asio::ip::address client;
  std::weak_ptr<Session> session;
  // Still counted against its client's cap; cleared when it is closed to make room.
  bool counted = false;
  // Waiting for a request or for the rest of its head; the place in its client's idle list.
  bool idle = false;
  std::list<ConnectionSlot*>::iterator idle_position;
};

// A framework refusal as the JSON body every other error carries.
[[nodiscard]] Response FrameworkErrorResponse(const HTTPError& error);
}  // namespace detail

struct HTTP::Impl {
  Impl(core::LoggerPtr logger_in, std::shared_ptr<const openapi::Document> document,
       AuthenticationFunc authenticate, ServerOptions options_in);
  ~Impl();

  core::Status Listen(std::string_view host, std::string_view port);
  void Run();
  core::Status Stop(const core::Context& context);

  void DoAccept();
  void OnAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  // Counts a new connection in, or refuses it when a cap is reached. At its client's cap the
  // client's longest idle connection is counted out and handed back in `evict` to be closed,
  // so one address that holds its slots with idle or slow connections does not lock out its
  // own other users (one NAT, one proxy).
  bool Admit(detail::ConnectionSlot& slot, std::shared_ptr<detail::Session>& evict) EXCLUDES(mutex);
  // Answers a connection beyond the caps with 503 and closes it; warns at most once a second.
  void Refuse(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& client)
      EXCLUDES(mutex);
  // Warns at most once a second that connections were closed to make room.
  void WarnEvicted(const boost::asio::ip::address& client);
  void Register(const std::shared_ptr<detail::Session>& session) EXCLUDES(mutex);
  void Unregister(detail::ConnectionSlot& slot) EXCLUDES(mutex);
  // The connection waits for a request (or its head); false when it was closed to make room.
  bool MarkIdle(detail::ConnectionSlot& slot) EXCLUDES(mutex);
  // The connection's request head is complete; false when it was closed to make room.
  bool MarkBusy(detail::ConnectionSlot& slot) EXCLUDES(mutex);
  std::vector<std::shared_ptr<detail::Session>> LiveSessions() EXCLUDES(mutex);
  void CloseAcceptor();
  void CutEverything();

  // The operation a request names, under panic recovery; runs on the I/O thread.
  std::expected<openapi::OperationMatch, HTTPError> Route(const Request& request);
  // Counts a request that named no operation under the one label such requests share.
  void CountUnmatched(const HTTPError& refusal);
  // Recovery, validation and the handler of a routed request; runs on a worker thread, or on
  // the I/O thread for an inline operation.
  Response Handle(Request& request, const openapi::OperationMatch& match);
  HandlerResult Serve(Request& request, const openapi::OperationMatch& match);
  core::TraceContext TakeTrace(Request& request);
  // `step`'s answer, or a 500 with the exception logged as a recovered panic.
  template <typename Value, typename Step>
  std::expected<Value, HTTPError> Recover(Step&& step);

  core::LoggerPtr logger;
  RequestValidator validator;
  http::Routes routes;
  ServerOptions options;
  core::RestMetrics const* rest_metrics = nullptr;  // the document's operations, when metrics

  // Connections of one client address that count against its cap, and those of them idle,
  // longest idle first.
  struct ClientConnections {
    std::size_t open = 0;
    std::list<detail::ConnectionSlot*> idle;
  };

  core::Mutex mutex;
  std::condition_variable drained;  // waited on with `mutex`
  std::size_t session_count GUARDED_BY(mutex) = 0;
  std::unordered_map<boost::asio::ip::address, ClientConnections> clients GUARDED_BY(mutex);
  std::list<std::weak_ptr<detail::Session>> sessions GUARDED_BY(mutex);
  bool ran GUARDED_BY(mutex) = false;
  // Refusals and evictions since the last warning; touched on accept_strand only.
  std::uint64_t refused_since_warning = 0;
  std::chrono::steady_clock::time_point last_refusal_warning{};
  std::uint64_t evicted_since_warning = 0;
  std::chrono::steady_clock::time_point last_eviction_warning{};
  std::atomic<bool> stopping{false};
  // Set once what is left is cut: an answer finished after that is not written.
  std::atomic<bool> cut{false};
  // Set by Listen before Run starts and before anything is accepted.
  bool listening = false;
  std::uint16_t port = 0;

  core::Context root;  // parent of every request context; cancelled when requests are cut

  // The accepting loop, and in the shared model every connection's.
  boost::asio::io_context ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  // The owned model's loops, one per I/O thread, and the one the next connection goes to
  // (touched on accept_strand only).
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> loop_work;
  std::size_t next_loop = 0;
  // Lets the loops return once nothing is left to do on them.
  void ReleaseWork();
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // used on accept_strand once serving
  boost::asio::steady_timer accept_timer;
  boost::asio::thread_pool workers;
  std::unique_ptr<detail::WorkerClasses> worker_classes;  // set by NewHTTP
  // The pool of the operation's worker class, or the shared one.
  boost::asio::thread_pool& WorkersFor(const openapi::Operation* operation);
  // Whether the operation is answered on the I/O thread that read its request.
  [[nodiscard]] bool RunsInline(const openapi::Operation* operation) const;
};

}  // namespace customer::http
