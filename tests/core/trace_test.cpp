/*
 * Checks how trace ids enter the program, travel through it and leave it again. A traceparent
 * header is parsed, AcceptTrace turns it into a trace with its own span, and the format functions
 * write it back out for outgoing calls. TraceScope and ActTraceScope make a trace current for one
 * thread, where the logger picks it up, while a Context can carry a trace along to its children.
 * The scopes nest and undo themselves on destruction, so the tests use braces to fix the moment
 * each one ends.
 */
#include "core/trace.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/logger.h"

namespace customer::core {
namespace {

// Lower-case hex of 32 and 16 digits. The accepted headers are all built from this pair, so the
// parse test can compare with constants.
constexpr std::string_view kTraceID = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kParentID = "00f067aa0ba902b7";

// The id arrays hold no terminating null, so the size is given explicitly. The view points into
// the array and is valid only as long as the id is.
std::string_view View(const std::array<char, 32>& id) { return {id.data(), id.size()}; }
std::string_view View(const std::array<char, 16>& id) { return {id.data(), id.size()}; }

// An id is well formed when it has the exact length, only lower-case hex digits, and at least one
// digit that is not 0.
bool IsID(std::string_view id, std::size_t size) {
  return id.size() == size && id.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
         id.find_first_not_of('0') != std::string_view::npos;
}

struct ParseCase {
  std::string name;
  std::string header;
  bool accepted;
  // Read only for accepted headers, so the refused cases leave it at 0.
  std::uint8_t flags = 0;
};

class ParseTraceparentTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTraceparentTest, AcceptsOnlyWellFormedHeaders) {
  const auto& c = GetParam();
  const auto parsed = ParseTraceparent(c.header);
  ASSERT_EQ(parsed.has_value(), c.accepted) << c.header;
  // A refused header has no parsed value to look into.
  if (!c.accepted) return;
  EXPECT_EQ(View(parsed->trace_id), kTraceID);
  EXPECT_EQ(View(parsed->parent_id), kParentID);
  EXPECT_EQ(parsed->flags, c.flags);
}

// The header is 55 characters: version 2, trace id 32, parent id 16, flags 2 and three dashes. The
// cases cut it by position: substr(2) drops the version, substr(3) the version and its dash.
const std::string kValid = "00-" + std::string(kTraceID) + "-" + std::string(kParentID) + "-01";

// Version 00 must end right after the flags, while a later version may go on if a dash comes next:
// "cc...-01-what-the-future-holds" is accepted, "01...-01x" is not. Version ff is refused whatever
// follows it.
INSTANTIATE_TEST_SUITE_P(
    Headers, ParseTraceparentTest,
    ::testing::Values(
        ParseCase{"Sampled", kValid, true, 0x01},
        ParseCase{"NotSampled",
                  "00-" + std::string(kTraceID) + "-" + std::string(kParentID) + "-00", true, 0x00},
        ParseCase{"UnknownFlagsKept",
                  "00-" + std::string(kTraceID) + "-" + std::string(kParentID) + "-ff", true, 0xff},
        ParseCase{"SurroundingBlanks", " \t" + kValid + " ", true, 0x01},
        ParseCase{"LaterVersionWithMoreFields", "cc" + kValid.substr(2) + "-what-the-future-holds",
                  true, 0x01},
        ParseCase{"LaterVersionAlone", "01" + kValid.substr(2), true, 0x01},
        ParseCase{"Empty", "", false}, ParseCase{"VersionFF", "ff" + kValid.substr(2), false},
        ParseCase{"VersionNotHex", "0g" + kValid.substr(2), false},
        ParseCase{"Version00WithTrailingData", kValid + "-00", false},
        ParseCase{"LaterVersionTrailingWithoutDash", "01" + kValid.substr(2) + "x", false},
        ParseCase{"UpperCaseTraceID", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
                  false},
        ParseCase{"UpperCaseFlags",
                  "00-" + std::string(kTraceID) + "-" + std::string(kParentID) + "-0A", false},
        ParseCase{"ZeroTraceID", "00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
        ParseCase{"ZeroParentID", "00-" + std::string(kTraceID) + "-0000000000000000-01", false},
        ParseCase{"ShortTraceID", "00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false},
        ParseCase{"ShortParentID", "00-" + std::string(kTraceID) + "-00f067aa0ba902b-01", false},
        ParseCase{"WrongSeparator", "00_" + kValid.substr(3), false},
        ParseCase{"OneDigitFlags",
                  "00-" + std::string(kTraceID) + "-" + std::string(kParentID) + "-1", false},
        ParseCase{"NonASCII",
                  "00-" + std::string(kTraceID) + "-" + std::string(kParentID) + "-\xc3\xa9",
                  false}),
    [](const auto& info) { return info.param.name; });

TEST(AcceptTraceTest, ContinuesAValidTraceWithASpanOfItsOwnAndStartsANewOneOtherwise) {
  struct Case {
    std::string name;
    std::optional<std::string> traceparent;
    std::optional<std::string> tracestate;
    TraceOrigin origin;
    bool state_kept;
  };
  // A bad state costs only the state, and the trace is still accepted. The state is dropped as
  // well when the traceparent is absent or malformed, since it belongs to that header. A header
  // that is present but empty counts as invalid, not as absent.
  const std::vector<Case> cases = {
      {"Valid", kValid, "vendor=abc,other=1", TraceOrigin::kAccepted, true},
      {"ValidWithoutState", kValid, std::nullopt, TraceOrigin::kAccepted, false},
      {"StateTooLong", kValid, std::string(513, 'a'), TraceOrigin::kAccepted, false},
      {"StateWithControlCharacter", kValid, "a=b\r\nx: y", TraceOrigin::kAccepted, false},
      {"Absent", std::nullopt, "vendor=abc", TraceOrigin::kAbsent, false},
      {"EmptyHeader", "", std::nullopt, TraceOrigin::kInvalid, false},
      {"Malformed", "00-xyz", "vendor=abc", TraceOrigin::kInvalid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceOrigin origin{};
    const auto trace = AcceptTrace(c.traceparent, c.tracestate, origin);
    EXPECT_EQ(origin, c.origin);
    EXPECT_TRUE(IsID(trace.TraceID(), 32)) << trace.TraceID();
    EXPECT_TRUE(IsID(trace.SpanID(), 16)) << trace.SpanID();
    // The caller's parent id must not be reused as the span of this side.
    EXPECT_NE(trace.SpanID(), kParentID);
    // Checks both directions: an accepted header keeps the caller's trace id, and any other case
    // must not end up with it.
    EXPECT_EQ(trace.TraceID() == kTraceID, c.origin == TraceOrigin::kAccepted);
    // An ASSERT, because the next line dereferences the state.
    ASSERT_EQ(trace.state != nullptr, c.state_kept);
    if (c.state_kept) EXPECT_EQ(*trace.state, *c.tracestate);
  }
}

TEST(AcceptTraceTest, OnlyTheSampledFlagIsPassedOn) {
  TraceOrigin origin{};
  // The first 53 characters run up to and including the last dash, so only the flags change. 0xfe
  // has every bit set except the lowest, the sampled one, so masking leaves 0x00.
  const auto trace = AcceptTrace(kValid.substr(0, 53) + "fe", std::nullopt, origin);
  ASSERT_EQ(origin, TraceOrigin::kAccepted);
  EXPECT_EQ(trace.flags, 0x00);
  EXPECT_TRUE(FormatTraceparent(trace).ends_with("-00"));
}

TEST(TraceFormatTest, OutgoingCallsKeepTheTraceWithAFreshParentEach) {
  TraceOrigin origin{};
  const auto trace = AcceptTrace(kValid, std::nullopt, origin);
  const std::string own = FormatTraceparent(trace);
  // The trace's own span stands in the parent position of the header it formats.
  EXPECT_EQ(own, "00-" + std::string(kTraceID) + "-" + std::string(trace.SpanID()) + "-01");
  std::set<std::string> parents;
  for (int i = 0; i < 100; ++i) {
    const std::string outgoing = OutgoingTraceparent(trace);
    const auto parsed = ParseTraceparent(outgoing);
    ASSERT_TRUE(parsed.has_value()) << outgoing;
    EXPECT_EQ(View(parsed->trace_id), kTraceID);
    EXPECT_EQ(parsed->flags, 0x01);
    // The set drops repeats, so 100 entries after 100 calls means that no parent id came twice.
    parents.emplace(View(parsed->parent_id));
  }
  EXPECT_EQ(parents.size(), 100u);
  EXPECT_FALSE(parents.contains(std::string(trace.SpanID())));
}

TEST(TraceFormatTest, NewTracesDifferAndAStoredTraceIdIsContinuedOnlyWhenWellFormed) {
  const auto a = NewTrace();
  const auto b = NewTrace();
  EXPECT_NE(a.TraceID(), b.TraceID());
  // A generated trace has to pass the same parser that incoming headers go through.
  EXPECT_TRUE(ParseTraceparent(FormatTraceparent(a)).has_value());

  const auto continued = ContinueTrace(kTraceID);
  EXPECT_EQ(continued.TraceID(), kTraceID);
  // None of these is a well-formed id: they fail on length, on upper case or on being all zeros.
  // Each one starts a new trace instead of being carried on into headers and logs.
  for (std::string_view stored :
       {std::string_view(), std::string_view("4BF92F3577B34DA6A3CE929D0E0E4736"),
        std::string_view("00000000000000000000000000000000"), std::string_view("4bf9")}) {
    SCOPED_TRACE(stored);
    const auto fresh = ContinueTrace(stored);
    EXPECT_NE(fresh.TraceID(), stored);
    EXPECT_TRUE(IsID(fresh.TraceID(), 32));
  }
}

// Collects log lines as parsed JSON objects in the order written. The sink holds a pointer to this
// object, so it must stay where it was created: a copy's logger would still write into the first
// one. The entries come before the logger so that they exist when the sink can first be called.
struct Lines {
  std::vector<boost::json::object> entries;
  LoggerPtr logger =
      std::make_shared<Logger>(Logger::Options{.sink = [this](std::string_view line) {
        entries.push_back(boost::json::parse(line).as_object());
      }});
};

TEST(TraceScopeTest, LinesInsideAScopeCarryItsTraceAndNestedScopesGiveTheOuterOneBack) {
  Lines out;
  const auto outer = NewTrace();
  const auto inner = ContinueTrace(kTraceID);
  out.logger->Info("before");
  {
    const TraceScope outer_scope(outer);
    out.logger->Info("outer", {{"userID", "u-1"}});
    {
      // While this scope lives it hides the outer trace; its destruction at the closing brace
      // brings the outer one back.
      const TraceScope inner_scope(inner);
      out.logger->Info("inner");
      EXPECT_EQ(CurrentTraceID(), kTraceID);
    }
    // A field of the same name wins, as any repeated key does.
    out.logger->Info("outer again", {{"traceId", "given"}});
  }
  out.logger->Info("after");
  EXPECT_EQ(CurrentTrace(), nullptr);

  // Entries 0 to 4 are before, outer, inner, outer again and after. The ASSERT keeps the indexing
  // below within range.
  ASSERT_EQ(out.entries.size(), 5u);
  EXPECT_FALSE(out.entries[0].contains("traceId"));
  EXPECT_EQ(out.entries[1].at("traceId").as_string(), outer.TraceID());
  EXPECT_EQ(out.entries[1].at("spanId").as_string(), outer.SpanID());
  EXPECT_EQ(out.entries[1].at("userID"), "u-1");
  EXPECT_EQ(out.entries[2].at("traceId").as_string(), kTraceID);
  EXPECT_EQ(out.entries[2].at("spanId").as_string(), inner.SpanID());
  EXPECT_EQ(out.entries[3].at("traceId").as_string(), "given");
  // Only the repeated key was replaced; the span still comes from the scope.
  EXPECT_EQ(out.entries[3].at("spanId").as_string(), outer.SpanID());
  EXPECT_FALSE(out.entries[4].contains("traceId"));
}

TEST(TraceScopeTest, AScopeBelongsToItsThreadAlone) {
  const TraceScope scope(NewTrace());
  // Starts as a value the thread cannot read from its trace, so an empty string shows that the
  // thread did run and found none.
  std::string seen = "unset";
  // Joined at once, so the write has ended before the value is read.
  std::thread([&] { seen = CurrentTraceID(); }).join();
  EXPECT_EQ(seen, "");
}

TEST(ActTraceScopeTest, AnActLogsUnderItsStoredTraceKeepingTheSpanOfTheRequestThatWroteIt) {
  // Worked on by the request that wrote it: the request's own span stays.
  const auto request = ContinueTrace(kTraceID);
  {
    const TraceScope scope(request);
    // The stored id equals the current trace's id, so the current trace stays in place with its
    // span.
    const ActTraceScope act(kTraceID);
    EXPECT_EQ(CurrentTrace()->SpanID(), request.SpanID());
  }
  // Worked on elsewhere (the relay): the stored trace, a span of its own.
  {
    const ActTraceScope act(kTraceID);
    ASSERT_NE(CurrentTrace(), nullptr);
    EXPECT_EQ(CurrentTrace()->TraceID(), kTraceID);
    // Only the trace id is stored, so the span has to be a newly made one.
    EXPECT_NE(CurrentTrace()->SpanID(), request.SpanID());
  }
  EXPECT_EQ(CurrentTrace(), nullptr);
  // An act stored without a trace: a new one, unless the thread already has one.
  {
    const ActTraceScope act("");
    ASSERT_NE(CurrentTrace(), nullptr);
    // Copied, because the nested scope may replace the trace that the view points into.
    const std::string fresh(CurrentTrace()->TraceID());
    const ActTraceScope nested("");
    EXPECT_EQ(CurrentTrace()->TraceID(), fresh);
  }
}

TEST(ContextTraceTest, ChildrenInheritTheTraceAndCancellationStaysShared) {
  const auto root = Context::WithCancel(Context::Background());
  EXPECT_EQ(root.Trace(), nullptr);
  const auto traced = Context::WithTrace(root, ContinueTrace(kTraceID));
  ASSERT_NE(traced.Trace(), nullptr);
  const auto child = Context::WithTimeout(traced, std::chrono::seconds(10));
  ASSERT_NE(child.Trace(), nullptr);
  EXPECT_EQ(child.Trace()->TraceID(), kTraceID);
  // The traced context is the same context: cancelling it ends the root and the child.
  traced.Cancel();
  // The child's own timeout is 10 s away, so its end can come only from the shared cancellation.
  EXPECT_TRUE(root.Done());
  EXPECT_TRUE(child.Done());

  // Without a trace of its own a context's calls carry the thread's.
  const auto plain = Context::Background();
  // Checked before the thread has a trace, since TraceOf falls back to the thread's trace once
  // there is one.
  EXPECT_EQ(TraceOf(plain), nullptr);
  const TraceScope scope(NewTrace());
  EXPECT_EQ(TraceOf(plain), CurrentTrace());
  // The context's own trace goes before the one the thread now has.
  EXPECT_EQ(TraceOf(child)->TraceID(), kTraceID);
}

}  // namespace
}  // namespace customer::core
