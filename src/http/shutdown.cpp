/*
 * Ends the server in two ways. Stop asks live sessions to finish and waits until the session count
 * reaches zero or the caller's context is done; in the second case it falls back to CutEverything,
 * which closes connections at once and cancels the root context. The destructor cuts as well, then
 * joins the workers before it stops the I/O contexts.
 */
#include <boost/asio/post.hpp>
#include <chrono>

#include "http/server_state.h"
#include "http/session.h"

// Draining and cutting the REST server's connections.

namespace customer::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using detail::Session;

constexpr std::chrono::milliseconds kDrainPollInterval{20};

}  // namespace

HTTP::Impl::~Impl() {
  stopping = true;
  CutEverything();
  // Handlers still running finish first; what they post back is dropped with the context.
  if (worker_classes) worker_classes->Join();
  workers.join();
  ioc.stop();
  for (auto& loop : loops) loop->stop();
}

void HTTP::Impl::ReleaseWork() {
  work.reset();
  for (auto& guard : loop_work) guard.reset();
}

// Collects strong references under the mutex, so callers can work through the sessions with the
// lock released; sessions that have already expired are skipped.
std::vector<std::shared_ptr<Session>> HTTP::Impl::LiveSessions() {
  std::vector<std::shared_ptr<Session>> live;
  core::MutexLock lock(mutex);
  for (const auto& weak : sessions) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

void HTTP::Impl::CutEverything() {
  // Set before anything else because Session::Respond reads it and closes instead of writing an
  // answer.
  cut = true;
  CloseAcceptor();
  // Connections close before handlers learn of it, so no late answer slips out.
  for (const auto& session : LiveSessions()) session->Shutdown(true);
  root.Cancel();
  ReleaseWork();
}

void HTTP::Impl::CloseAcceptor() {
  asio::post(accept_strand, [this] {
    beast::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    accept_timer.cancel();
  });
}

core::Status HTTP::Impl::Stop(const core::Context& context) {
  stopping = true;
  logger->Info("shutting down server...");
  CloseAcceptor();
  for (const auto& session : LiveSessions()) session->Shutdown(false);

  bool drained_all = false;
  {
    core::MutexLock lock(mutex);
    while (session_count > 0 && !context.Done()) lock.WaitFor(drained, kDrainPollInterval);
    // Read under the same lock as the loop, so a count that reaches zero just as the context ends
    // still counts as drained.
    drained_all = session_count == 0;
  }
  if (drained_all) {
    ReleaseWork();
    return {};
  }
  CutEverything();
  auto cause = core::Error::Plain(context.Err().value_or(core::kContextCanceled));
  return core::Fail(cause.Wrap("failed to shutdown server"));
}

}  // namespace customer::http
