#include "core/trace.h"

#include <algorithm>
#include <random>

#include "core/format.h"

namespace customer::core {
namespace {

// A traceparent of version 00 is exactly this long; a later version at least.
constexpr std::size_t kTraceparentSize = 55;
// A tracestate longer than this is not passed on (the size every service of a trace must be
// able to carry); it is dropped rather than cut, since a cut one may no longer parse.
constexpr std::size_t kMaxTracestate = 512;

constexpr std::string_view kHexDigits = "0123456789abcdef";

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool AllLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsLowerHex);
}

bool AllZero(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

std::string_view TrimWhiteSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Ids need to be unique, not secret: a per-thread generator seeded once from the system's
// entropy keeps a new id to a few nanoseconds and free of locks.
std::uint64_t RandomWord() {
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  return generator();
}

template <std::size_t N>
void FillRandomHex(std::array<char, N>& out) {
  static_assert(N % 16 == 0);
  do {
    for (std::size_t word = 0; word < N / 16; ++word) {
      std::uint64_t bits = RandomWord();
      for (std::size_t i = 0; i < 16; ++i) {
        out[word * 16 + i] = kHexDigits[bits & 0xf];
        bits >>= 4;
      }
    }
    // All zeros is the one invalid id; a draw of it is all but impossible, but costs nothing.
  } while (AllZero({out.data(), out.size()}));
}

template <std::size_t N>
void CopyInto(std::array<char, N>& out, std::string_view text) {
  std::copy_n(text.data(), N, out.begin());
}

const TraceContext*& Current() {
  thread_local const TraceContext* current = nullptr;
  return current;
}

}  // namespace

std::optional<Traceparent> ParseTraceparent(std::string_view header) {
  header = TrimWhiteSpace(header);
  if (header.size() < kTraceparentSize) return std::nullopt;
  const std::string_view version = header.substr(0, 2);
  if (!AllLowerHex(version) || version == "ff") return std::nullopt;
  if (header[2] != '-' || header[35] != '-' || header[52] != '-') return std::nullopt;
  const std::string_view trace_id = header.substr(3, 32);
  const std::string_view parent_id = header.substr(36, 16);
  const std::string_view flags = header.substr(53, 2);
  if (!AllLowerHex(trace_id) || !AllLowerHex(parent_id) || !AllLowerHex(flags)) {
    return std::nullopt;
  }
  if (AllZero(trace_id) || AllZero(parent_id)) return std::nullopt;
  if (version == "00") {
    if (header.size() != kTraceparentSize) return std::nullopt;
  } else if (header.size() > kTraceparentSize && header[kTraceparentSize] != '-') {
    // A later version may add fields, each after a dash; anything else is not one.
    return std::nullopt;
  }
  Traceparent parsed;
  CopyInto(parsed.trace_id, trace_id);
  CopyInto(parsed.parent_id, parent_id);
  parsed.flags = static_cast<std::uint8_t>(HexValue(flags[0]) << 4 | HexValue(flags[1]));
  return parsed;
}

TraceContext AcceptTrace(std::optional<std::string_view> traceparent,
                         std::optional<std::string_view> tracestate, TraceOrigin& origin) {
  if (!traceparent) {
    origin = TraceOrigin::kAbsent;
    return NewTrace();
  }
  const auto parsed = ParseTraceparent(*traceparent);
  if (!parsed) {
    origin = TraceOrigin::kInvalid;
    return NewTrace();
  }
  origin = TraceOrigin::kAccepted;
  TraceContext trace;
  trace.trace_id = parsed->trace_id;
  FillRandomHex(trace.span_id);
  trace.flags = parsed->flags & 0x01;
  if (tracestate) {
    const std::string_view state = TrimWhiteSpace(*tracestate);
    const bool printable =
        std::all_of(state.begin(), state.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    if (!state.empty() && state.size() <= kMaxTracestate && printable) {
      trace.state = std::make_shared<const std::string>(state);
    }
  }
  return trace;
}

TraceContext NewTrace() {
  TraceContext trace;
  FillRandomHex(trace.trace_id);
  FillRandomHex(trace.span_id);
  // This service logs every request, so its traces are recorded: it says so to its peers.
  trace.flags = 0x01;
  return trace;
}

TraceContext ContinueTrace(std::string_view trace_id) {
  if (trace_id.size() != 32 || !AllLowerHex(trace_id) || AllZero(trace_id)) return NewTrace();
  TraceContext trace;
  CopyInto(trace.trace_id, trace_id);
  FillRandomHex(trace.span_id);
  return trace;
}

namespace {

std::string Format(std::string_view trace_id, std::string_view parent_id, std::uint8_t flags) {
  std::string text;
  text.reserve(kTraceparentSize);
  text.append("00-").append(trace_id).push_back('-');
  text.append(parent_id).push_back('-');
  text.push_back(kHexDigits[(flags >> 4) & 0xf]);
  text.push_back(kHexDigits[flags & 0xf]);
  return text;
}

}  // namespace

std::string FormatTraceparent(const TraceContext& trace) {
  return Format(trace.TraceID(), trace.SpanID(), trace.flags);
}

std::string OutgoingTraceparent(const TraceContext& trace) {
  std::array<char, 16> parent{};
  FillRandomHex(parent);
  return Format(trace.TraceID(), {parent.data(), parent.size()}, trace.flags);
}

TraceScope::TraceScope(TraceContext trace) noexcept
    : trace_(std::move(trace)), previous_(Current()) {
  Current() = &trace_;
}

TraceScope::~TraceScope() { Current() = previous_; }

ActTraceScope::ActTraceScope(std::string_view trace_id) {
  const TraceContext* current = Current();
  if (current != nullptr && (trace_id.empty() || current->TraceID() == trace_id)) return;
  scope_.emplace(ContinueTrace(trace_id));
}

const TraceContext* CurrentTrace() noexcept { return Current(); }

std::string CurrentTraceID() {
  const TraceContext* current = Current();
  return current == nullptr ? std::string() : std::string(current->TraceID());
}

}  // namespace customer::core
