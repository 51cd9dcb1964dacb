// Bytes from a client, read the way a connection of the REST server reads them: the request
// parser with the server's limits, the read buffer bounded as the connection bounds it (the
// header phase, then the chunk framing of a chunked body), pipelined requests one after
// another, and each parsed request turned into the Request handlers see, whose trace context
// headers are then taken as the server takes them.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/trace.h"
#include "fuzz/fuzz_check.h"
#include "http/detail/header_parser.h"
#include "http/request.h"
#include "http/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using customer::http::Request;
using customer::http::detail::RequestParser;

// The server's own limits, made small where the fuzzer's inputs (a few KiB) would otherwise
// never reach them; the code paths are the same at any size.
customer::http::ServerOptions Limits() {
  customer::http::ServerOptions options;
  options.max_header_bytes = 1024;
  options.max_body_bytes = 2048;
  options.max_header_count = 16;
  options.max_query_params = 16;
  options.max_chunk_extension_bytes = 128;
  return options;
}

// A socket that hands out the client's bytes in pieces of one size, so every way a request
// can be split across reads gets tried.
class PieceStream {
 public:
  PieceStream(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(piece) {}

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(rest_.data(), std::min(rest_.size(), piece_)));
    rest_.remove_prefix(n);
    return n;
  }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  [[nodiscard]] bool Drained() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What a request that reaches a handler may never be: framed in a way that a proxy in front
// could read differently, or beyond the limits.
void CheckServed(const RequestParser& parser, const customer::http::ServerOptions& limits) {
  FUZZ_CHECK(parser.headers.size() <= limits.max_header_count, "header fields over their limit");
  FUZZ_CHECK(parser.body.size() <= limits.max_body_bytes, "body over its limit");
  std::size_t codings = 0;
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : parser.headers) {
    if (customer::http::detail::EqualsIgnoreCase(name, "Transfer-Encoding")) {
      ++codings;
      FUZZ_CHECK(customer::http::detail::EqualsIgnoreCase(Trimmed(value), "chunked"),
                 "a coding other than chunked");
    }
    if (customer::http::detail::EqualsIgnoreCase(name, "Content-Length")) {
      const auto digits = Trimmed(value);
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      FUZZ_CHECK(ec == std::errc() && end == digits.data() + digits.size(),
                 "a served Content-Length that is not a number");
      FUZZ_CHECK(!length || *length == n, "two different Content-Length values");
      length = n;
    }
  }
  FUZZ_CHECK(codings <= 1, "more than one Transfer-Encoding");
  FUZZ_CHECK(codings == 0 || parser.version >= 11, "Transfer-Encoding before HTTP/1.1");
  FUZZ_CHECK(codings == 0 || !length, "both Transfer-Encoding and Content-Length");
  if (length) FUZZ_CHECK(parser.body.size() == *length, "body shorter or longer than its length");
}

// Whatever the trace context headers hold, the trace taken is sound: ids that read back as
// traceparents, the caller's trace id kept only from a header that parses, and a tracestate
// passed on only when it cannot break the header line it goes into.
void CheckTrace(const Request& request) {
  namespace core = customer::core;
  const auto header = [&request](std::string_view name) -> std::optional<std::string_view> {
    if (!request.HasHeader(name)) return std::nullopt;
    return request.Header(name);
  };
  const auto traceparent = header("traceparent");
  core::TraceOrigin origin{};
  const auto trace = core::AcceptTrace(traceparent, header("tracestate"), origin);
  const auto own = core::ParseTraceparent(core::FormatTraceparent(trace));
  FUZZ_CHECK(own.has_value(), "the answer's traceresponse does not parse");
  FUZZ_CHECK(std::string_view(own->trace_id.data(), own->trace_id.size()) == trace.TraceID(),
             "the traceresponse names another trace");
  const auto outgoing = core::ParseTraceparent(core::OutgoingTraceparent(trace));
  FUZZ_CHECK(outgoing.has_value(), "an outgoing traceparent does not parse");
  FUZZ_CHECK(origin == core::TraceOrigin::kAbsent || traceparent.has_value(),
             "a traceparent taken from nowhere");
  const auto parsed = traceparent ? core::ParseTraceparent(*traceparent) : std::nullopt;
  FUZZ_CHECK((origin == core::TraceOrigin::kAccepted) == parsed.has_value(),
             "a header accepted that does not parse, or refused that does");
  if (parsed) {
    FUZZ_CHECK(
        std::string_view(parsed->trace_id.data(), parsed->trace_id.size()) == trace.TraceID(),
        "the caller's trace id was not kept");
  }
  if (trace.state) {
    FUZZ_CHECK(origin == core::TraceOrigin::kAccepted, "a tracestate kept without its trace");
    FUZZ_CHECK(trace.state->size() <= 512, "a tracestate over its bound");
    FUZZ_CHECK(std::all_of(trace.state->begin(), trace.state->end(),
                           [](char c) { return c >= 0x20 && c <= 0x7e; }),
               "a tracestate that could break its header line");
  }
}

// What the connection does with a parsed request before it goes to the workers.
void Dispatch(RequestParser& parser, const customer::http::ServerOptions& limits) {
  const std::string_view target = customer::http::detail::OriginForm(parser.target);
  if (customer::http::detail::QueryParameterCount(target) > limits.max_query_params) return;
  Request request(std::move(parser.method), target);
  for (auto& [name, value] : parser.headers) request.AddHeader(std::move(name), std::move(value));
  request.SetBody(std::move(parser.body));
  request.SetRemoteAddress("127.0.0.1:40000");
  FUZZ_CHECK(request.Query().size() <= limits.max_query_params, "query split beyond its count");
  (void)request.MediaType();
  (void)request.RealIP();
  CheckTrace(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const customer::http::ServerOptions limits = Limits();
  // The first byte chooses the size of the reads; zero means everything arrives at once.
  const std::size_t piece = data[0] == 0 ? size : data[0];
  PieceStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  beast::flat_buffer buffer;
  const std::size_t header_phase_limit = limits.max_header_bytes + (64 << 10);

  for (int served = 0; served < 64; ++served) {
    if (buffer.size() == 0 && stream.Drained()) return 0;
    buffer.max_size(std::max(buffer.size(), header_phase_limit));
    RequestParser parser(limits.max_header_count, limits.max_chunk_extension_bytes);
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(limits.max_body_bytes);
    beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (!ec) {
      if (parser.chunked()) {
        buffer.max_size(buffer.size() + limits.max_chunk_extension_bytes +
                        customer::http::detail::kChunkLineSlack);
      }
      bhttp::read(stream, buffer, parser, ec);
    }
    if (ec) {
      // Refused (or the client went away): the connection closes either way.
      (void)customer::http::detail::IsMalformedRequest(ec);
      return 0;
    }
    FUZZ_CHECK(parser.is_done(), "a request served before its end");
    CheckServed(parser, limits);
    const bool keep_alive = parser.keep_alive();
    Dispatch(parser, limits);
    if (!keep_alive) return 0;
  }
  return 0;
}
