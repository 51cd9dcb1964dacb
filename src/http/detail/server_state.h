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

#include "http/detail/worker_classes.h"
#include "http/server.h"
#include "http/validator.h"

namespace customer::http {

namespace detail {
class Session;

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
  // Counts a new connection from `client` in, or refuses it when a cap is reached.
  bool Admit(const boost::asio::ip::address& client);
  // Answers a connection beyond the caps with 503 and closes it; warns at most once a second.
  void Refuse(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& client);
  void Register(const std::shared_ptr<detail::Session>& session);
  void Unregister(const boost::asio::ip::address& client);
  std::vector<std::shared_ptr<detail::Session>> LiveSessions();
  void CloseAcceptor();
  void CutEverything();

  // The operation a request names, under panic recovery; runs on the I/O thread.
  std::expected<openapi::OperationMatch, HTTPError> Route(const Request& request);
  // Counts a request that named no operation under the one label such requests share.
  void CountUnmatched(const HTTPError& refusal);
  // Recovery, validation and the handler of a routed request; runs on a worker thread.
  Response Handle(Request& request, const openapi::OperationMatch& match);
  HandlerResult Serve(Request& request, const openapi::OperationMatch& match);
  // `step`'s answer, or a 500 with the exception logged as a recovered panic.
  template <typename Value, typename Step>
  std::expected<Value, HTTPError> Recover(Step&& step);

  core::LoggerPtr logger;
  RequestValidator validator;
  http::Routes routes;
  ServerOptions options;
  core::RestMetrics const* rest_metrics = nullptr;  // the document's operations, when metrics

  std::mutex mutex;
  std::condition_variable drained;
  std::size_t session_count = 0;
  std::unordered_map<boost::asio::ip::address, std::size_t> sessions_per_client;
  std::list<std::weak_ptr<detail::Session>> sessions;
  // Refusals since the last warning; touched on accept_strand only.
  std::uint64_t refused_since_warning = 0;
  std::chrono::steady_clock::time_point last_refusal_warning{};
  std::atomic<bool> stopping{false};
  bool ran = false;
  bool listening = false;
  std::uint16_t port = 0;

  core::Context root;  // parent of every request context; cancelled when requests are cut

  boost::asio::io_context ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // used on accept_strand once serving
  boost::asio::steady_timer accept_timer;
  boost::asio::thread_pool workers;
  std::unique_ptr<detail::WorkerClasses> worker_classes;  // set by NewHTTP
  // The pool of the operation's worker class, or the shared one.
  boost::asio::thread_pool& WorkersFor(const openapi::Operation* operation);
};

}  // namespace customer::http
