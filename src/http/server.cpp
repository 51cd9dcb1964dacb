/*
 * Assembles the REST server and carries a request from routing to its finished response. NewHTTP
 * checks its arguments, builds the Impl and gives it its worker classes; the HTTP methods work on
 * that Impl. Route finds the operation, then Handle sets the trace, has Serve validate the request
 * and call the handler, and turns a failure into a JSON answer. Both Route and Serve run under
 * Recover, so an exception there becomes a 500.
 */
#include "http/server.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>
#include <cstdlib>
#include <exception>

#include "http/server_state.h"

namespace customer::http {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxStackBytes = 4096;

constexpr std::string_view kTraceparent = "traceparent";
constexpr std::string_view kTracestate = "tracestate";
// The answer names the trace (and this service's span in it), so a client can quote it.
constexpr std::string_view kTraceresponse = "traceresponse";

// The calling thread's stack, symbolised where possible, at most 4 KiB.
std::string CurrentStack() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string stack;
  for (int i = 0; i < count; ++i) {
    // backtrace_symbols returns null when it cannot allocate its block; the raw addresses are
    // listed instead.
    if (symbols != nullptr) {
      stack += symbols[i];
    } else {
      stack += fmt::format("{}", frames[i]);
    }
    stack.push_back('\n');
    // The last line added may pass the limit, so the text is trimmed after the loop: 4000 bytes
    // plus a 200-byte line make 4200, cut to 4096.
    if (stack.size() >= kMaxStackBytes) break;
  }
  std::free(symbols);  // NOLINT: backtrace_symbols hands out one malloc'ed block
  if (stack.size() > kMaxStackBytes) stack.resize(kMaxStackBytes);
  return stack;
}

std::vector<std::string> OperationIDs(const openapi::Document& document) {
  std::vector<std::string> ids;
  for (const auto& operation : document.Operations()) ids.push_back(operation.operation_id);
  return ids;
}

}  // namespace

namespace detail {

Response FrameworkErrorResponse(const HTTPError& error) {
  // Written directly: a one-member object needs no hashed object built to be serialised.
  std::string body = R"({"message":)";
  // Serialising the message adds the quotes and escapes, so a"b becomes "a\"b" and the body stays
  // valid JSON. The error's internal text is left out.
  body += boost::json::serialize(boost::json::string_view(error.message));
  body.push_back('}');
  return Response{error.status, std::move(body), std::string(kMIMEApplicationJSON), {}};
}

}  // namespace detail

// Members initialise in the order the struct declares them, not the order written here. The
// validator comes before options, so it reads its limits from options_in before that is moved
// from; the loop and the pool come later and read the stored options. A thread count of 0 is
// raised to 1.
HTTP::Impl::Impl(core::LoggerPtr logger_in, std::shared_ptr<const openapi::Document> document,
                 AuthenticationFunc authenticate, ServerOptions options_in)
    : logger(std::move(logger_in)),
      validator(document, std::move(authenticate),
                JSONLimits{.max_object_members = options_in.max_json_object_members,
                           .max_array_elements = options_in.max_json_array_elements}),
      options(std::move(options_in)),
      root(core::Context::WithCancel(core::Context::Background())),
      ioc(options.io_model == ServerOptions::IOModel::kOwned
              ? 1
              : static_cast<int>(std::max<std::size_t>(1, options.io_threads))),
      work(asio::make_work_guard(ioc)),
      accept_strand(asio::make_strand(ioc)),
      accept_timer(accept_strand),
      workers(std::max<std::size_t>(1, options.worker_threads)) {
  if (options.io_model == ServerOptions::IOModel::kOwned) {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.io_threads); ++i) {
      // Other threads still post into a loop (a stop, an answer from a worker), so it keeps
      // its locking.
      loops.push_back(std::make_unique<asio::io_context>());
      // Without a guard, a loop's run() would return as soon as it had no work, before any
      // connection was handed to it.
      loop_work.push_back(asio::make_work_guard(*loops.back()));
    }
  }
  // From here on the log function is set, so Recover calls it without a test.
  if (!options.framework_log)
    options.framework_log = [](std::string_view line) { core::PlainLog(line); };
  // Not owned, so the metrics object must outlive the server. Stays null without metrics, which is
  // why each use tests it first.
  if (options.metrics) rest_metrics = &options.metrics->Rest(OperationIDs(*document));
}

// Value is named by the caller, since it cannot be deduced from the step. The exception's text
// goes to the log and to the error's internal field, while the client sees only "Internal Server
// Error".
template <typename Value, typename Step>
std::expected<Value, HTTPError> HTTP::Impl::Recover(Step&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    // Taken after unwinding to this catch, so the stack shows who called the step, not where the
    // exception was thrown.
    options.framework_log(fmt::format("[PANIC RECOVER] {} {}\n", e.what(), CurrentStack()));
    return std::unexpected(HTTPError{500, "Internal Server Error", e.what()});
  } catch (...) {
    options.framework_log(
        fmt::format("[PANIC RECOVER] {} {}\n", "unknown exception", CurrentStack()));
    return std::unexpected(HTTPError{500, "Internal Server Error", "unknown exception"});
  }
}

std::expected<openapi::OperationMatch, HTTPError> HTTP::Impl::Route(const Request& request) {
  // Routing happens outside Handle, so it needs a recovery of its own.
  return Recover<openapi::OperationMatch>([&] { return validator.Route(request); });
}

void HTTP::Impl::CountUnmatched(const HTTPError& refusal) {
  if (rest_metrics) {
    // No handler ran, so the request is counted with a zero duration.
    rest_metrics->Route(core::RestMetrics::kUnmatched)
        .Observe(static_cast<unsigned>(refusal.status),
                 std::chrono::steady_clock::duration::zero());
  }
}

Response HTTP::Impl::Handle(Request& request, const openapi::OperationMatch& match) {
  // The measured time covers validation as well as the handler, but nothing that happened before
  // this call.
  const auto started = std::chrono::steady_clock::now();
  // Must stay alive until the traceresponse header is built, which dereferences the current trace.
  const core::TraceScope trace(TakeTrace(request));
  HandlerResult result = Recover<Response>([&] { return Serve(request, match); });
  Response response = result ? std::move(*result) : detail::FrameworkErrorResponse(result.error());
  // Added after success and failure have met in one response, so error answers name their trace
  // too.
  response.headers.emplace_back(kTraceresponse, core::FormatTraceparent(*core::CurrentTrace()));
  if (rest_metrics) {
    rest_metrics->Route(request.OperationID())
        .Observe(response.status, std::chrono::steady_clock::now() - started);
  }
  return response;
}

// The request's trace, from its traceparent or new, on its context for the calls it makes.
core::TraceContext HTTP::Impl::TakeTrace(Request& request) {
  // Tells an absent header (nullopt) from one that is present but empty.
  const auto header = [&request](std::string_view name) -> std::optional<std::string_view> {
    if (!request.HasHeader(name)) return std::nullopt;
    return request.Header(name);
  };
  // Filled in by AcceptTrace and then reported to the metrics.
  core::TraceOrigin origin{};
  auto trace = core::AcceptTrace(header(kTraceparent), header(kTracestate), origin);
  if (options.metrics) options.metrics->TraceparentTaken("rest", origin);
  request.SetContext(core::Context::WithTrace(request.Context(), trace));
  return trace;
}

HandlerResult HTTP::Impl::Serve(Request& request, const openapi::OperationMatch& match) {
  // Validation precedes the handler lookup, so an invalid request gets the validator's error even
  // where the operation has no handler.
  auto operation = validator.Validate(request, match);
  if (!operation) return std::unexpected(std::move(operation.error()));
  const Handler* handler = routes.Find((*operation)->operation_id);
  if (handler == nullptr) {
    // The document names the operation but no controller serves it yet.
    return Response::Error(
        core::Error::New(fmt::format("{} is not implemented", (*operation)->operation_id),
                         core::ErrMethodNotImplemented));
  }
  // An empty std::function throws std::bad_function_call here, which Recover in Handle turns into
  // a 500.
  return (*handler)(request);
}

boost::asio::thread_pool& HTTP::Impl::WorkersFor(const openapi::Operation* operation) {
  // Until NewHTTP has set worker_classes, the shared pool serves every operation.
  return worker_classes ? worker_classes->For(operation) : workers;
}

bool HTTP::Impl::RunsInline(const openapi::Operation* operation) const {
  return worker_classes && worker_classes->Inline(operation);
}

HTTP::HTTP(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because the unique_ptr needs the complete Impl to delete it, and server.h only
// declares that type.
HTTP::~HTTP() = default;

Routes& HTTP::Routes() { return impl_->routes; }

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
  // The arguments are checked before the Impl is built, because its constructor may dereference
  // the document.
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
  // A second reference, because swagger is moved from in the next statement and the document is
  // still needed for the worker classes.
  const auto document = swagger;
  auto impl = std::make_unique<HTTP::Impl>(std::move(logger), std::move(swagger),
                                           std::move(authenticate), std::move(options));
  // Reads the options from the Impl, as the parameter has been moved from. An error here destroys
  // the new Impl on return.
  auto classes = detail::WorkerClasses::New(*document, impl->options.worker_classes, impl->workers,
                                            impl->options.inline_operations);
  if (!classes) return core::Fail(classes.error());
  // Impl declares worker_classes after workers, so it is destroyed before the pool it was given.
  impl->worker_classes = std::move(*classes);
  // The constructor is private and NewHTTP is its friend, so make_unique could not call it.
  return std::unique_ptr<HTTP>(new HTTP(std::move(impl)));
}

}  // namespace customer::http
