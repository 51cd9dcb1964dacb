#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace customer::core {

// The trace one request or one money act belongs to, in the W3C Trace Context form: a trace
// id shared by every service the request passes through, and the span id of this service's
// part of it. Ids are kept as their lowercase hexadecimal text, the form every log line and
// header writes.
struct TraceContext {
  std::array<char, 32> trace_id{};
  std::array<char, 16> span_id{};
  // Only the sampled bit (0x01) is defined; the others are dropped.
  std::uint8_t flags = 0x01;
  // The caller's tracestate, passed on unchanged with its traceparent; null when there was
  // none or it was not fit to pass on.
  std::shared_ptr<const std::string> state;

  [[nodiscard]] std::string_view TraceID() const { return {trace_id.data(), trace_id.size()}; }
  [[nodiscard]] std::string_view SpanID() const { return {span_id.data(), span_id.size()}; }
};

// A traceparent header's parts, once they passed every check.
struct Traceparent {
  std::array<char, 32> trace_id{};
  std::array<char, 16> parent_id{};
  std::uint8_t flags = 0;
};

// Reads a traceparent header (version 00 exactly; a later version by its first four fields,
// as the format asks of a reader that knows only 00). Nothing for anything malformed: a wrong
// length, upper-case or non-hex digits, version ff, an all-zero trace or parent id.
[[nodiscard]] std::optional<Traceparent> ParseTraceparent(std::string_view header);

// How a request's traceparent was taken.
enum class TraceOrigin : std::uint8_t {
  kAccepted,  // the caller's trace is continued
  kAbsent,    // no header: a new trace
  kInvalid,   // a header that failed the checks: ignored, a new trace
};
inline constexpr std::size_t kTraceOrigins = 3;

// The trace a request arriving with these headers (nothing: not sent) belongs to: the caller's
// trace id with a new span id of this service, or a new trace when the traceparent is absent
// or malformed. The tracestate is kept only beside an accepted traceparent, and only when it
// is short and printable enough to pass on unchanged.
[[nodiscard]] TraceContext AcceptTrace(std::optional<std::string_view> traceparent,
                                       std::optional<std::string_view> tracestate,
                                       TraceOrigin& origin);

// A new trace, for work that no request started.
[[nodiscard]] TraceContext NewTrace();
// Work on behalf of an earlier request whose trace id was stored with it: that trace with a
// new span id; a new trace when `trace_id` is not 32 lowercase hex digits (nothing stored).
[[nodiscard]] TraceContext ContinueTrace(std::string_view trace_id);

// "00-<trace id>-<span id>-<flags>": the trace as this service's own span, the form of the
// traceresponse header.
[[nodiscard]] std::string FormatTraceparent(const TraceContext& trace);
// The traceparent of one outgoing call: the trace id with a fresh parent id, so the peer's
// part hangs off this call alone.
[[nodiscard]] std::string OutgoingTraceparent(const TraceContext& trace);

// The trace of the log lines this thread writes. The edges set it while they serve a request,
// the settler and the relay while they work on an act; the logger adds "traceId" and "spanId"
// to every line written meanwhile. Scopes nest: the one before comes back at the end.
class TraceScope {
 public:
  explicit TraceScope(TraceContext trace) noexcept;
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  TraceContext trace_;
  const TraceContext* previous_;
};

// Work on an act whose trace id was stored with it: logs under that trace with a span of its
// own, unless this thread already serves that trace (the request that wrote the act finishing
// it at once), whose span it keeps.
class ActTraceScope {
 public:
  explicit ActTraceScope(std::string_view trace_id);
  ActTraceScope(const ActTraceScope&) = delete;
  ActTraceScope& operator=(const ActTraceScope&) = delete;

 private:
  std::optional<TraceScope> scope_;
};

// The trace of this thread's log lines, or null outside every scope.
[[nodiscard]] const TraceContext* CurrentTrace() noexcept;
// Its trace id, or empty.
[[nodiscard]] std::string CurrentTraceID();

}  // namespace customer::core
