/*
 * Checks the JSON lines that Logger writes and the plain lines of PlainLog. Captured supplies both
 * the sink and the clock, so a test reads back exact lines and moves time by hand. A call passes
 * the level filter and the per-second sampling before its line reaches the sink, and the tests
 * count lines to see what was dropped.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace customer::core {
namespace {

using namespace std::chrono_literals;

// The logger's sink and clock point back to this object, so it must outlive the logger and must
// not be moved or copied in its place.
struct Captured {
  std::vector<std::string> lines;
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};

  LoggerPtr Make(Level min = Level::kInfo) {
    return std::make_shared<Logger>(
        Logger::Options{.min_level = min,
                        .sink = [this](std::string_view line) { lines.emplace_back(line); },
                        .clock = [this] { return now; }});
  }
};

TEST(LoggerTest, WritesOneJSONObjectWithLevelTimeCallerMessageAndFields) {
  Captured out;
  auto logger = out.Make();
  logger->Error("failed to count all documents on <CountAll> of <AccountRepository>",
                {ErrorField(Error::New("boom", ErrInternalError)), {"userID", "u-1"}, {"n", 3}});
  ASSERT_EQ(out.lines.size(), 1u);
  auto entry = boost::json::parse(out.lines[0]).as_object();
  EXPECT_EQ(entry.at("level"), "error");
  EXPECT_EQ(entry.at("ts").as_double(), 1'700'000'000.0);
  // Folder and file of the call site, then its line.
  EXPECT_TRUE(entry.at("caller").as_string().starts_with("core/logger_test.cpp:"))
      << entry.at("caller");
  EXPECT_EQ(entry.at("msg"), "failed to count all documents on <CountAll> of <AccountRepository>");
  EXPECT_EQ(entry.at("error"), "boom");
  EXPECT_EQ(entry.at("userID"), "u-1");
  EXPECT_EQ(entry.at("n"), 3);
}

TEST(LoggerTest, FieldsFollowTheMessageInOrderAndALaterKeyReplacesAnEarlierOne) {
  // The expected text starts at the message because the caller part before it contains a line
  // number that changes with edits to this file.
  struct Case {
    const char* name;
    Logger::Fields fields;
    const char* after_caller;  // the line from "msg" on
  };
  const boost::json::value nested{{"id", "a1"}, {"cart", {"t1", "t2"}}};
  // A repeated key keeps its first position but takes the last value: a=1, b=2, a=3 prints a as 3,
  // then b. The message itself is replaced in the same way by a field named msg.
  const std::vector<Case> cases = {
      {"distinct",
       {{"b", 1}, {"a", nested}, {"q\"", "x"}},
       R"("msg":"m","b":1,"a":{"id":"a1","cart":["t1","t2"]},"q\"":"x"})"},
      {"repeated", {{"a", 1}, {"b", 2}, {"a", 3}}, R"("msg":"m","a":3,"b":2})"},
      {"named_msg", {{"n", 1}, {"msg", "other"}}, R"("msg":"other","n":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured out;
    out.Make()->Info("m", c.fields);
    ASSERT_EQ(out.lines.size(), 1u);
    const std::string& line = out.lines[0];
    // The start is compared up to the caller's folder and the end from the message on, which
    // leaves out only the file name and line.
    ASSERT_TRUE(line.starts_with(R"({"level":"info","ts":1700000000.000000,"caller":"core/)"))
        << line;
    EXPECT_TRUE(line.ends_with(std::string(",") + c.after_caller)) << line;
  }
}

TEST(LoggerTest, LevelsBelowTheMinimumAreDropped) {
  Captured out;
  auto logger = out.Make(Level::kInfo);
  logger->Debug("noise");
  logger->Info("kept");
  // Fatal only writes its line; the process goes on, as the checks after it need.
  logger->Fatal("also kept");
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(boost::json::parse(out.lines[1]).at("level"), "fatal");
}

TEST(LoggerTest, SamplesRepeatedMessagesPerSecond) {
  Captured out;
  auto logger = out.Make();
  // Of these 350 calls 102 are written: the first 100, the 200th and the 300th. The other message
  // makes 103.
  for (int i = 0; i < 350; ++i) logger->Info("same message");
  logger->Info("another message");
  // First 100, then the 200th, the 300th; a different message is counted on its own.
  EXPECT_EQ(out.lines.size(), 103u);
  // A new second starts a new count.
  out.now += 1s;
  for (int i = 0; i < 5; ++i) logger->Info("same message");
  // All five calls in the new second are written, on top of the earlier 103.
  EXPECT_EQ(out.lines.size(), 108u);
}

TEST(PlainLogTest, PrefixesDateAndTime) {
  std::vector<std::string> lines;
  SetPlainLogSink([&](std::string_view line) { lines.emplace_back(line); });
  PlainLog("failed to connect to db <mongodb://localhost:27017>: refused\n");
  // The sink refers to the local vector, so it is taken away before that vector goes out of scope.
  SetPlainLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // "YYYY/MM/DD hh:mm:ss " then the message, without a doubled line break.
  ASSERT_GE(lines[0].size(), 20u);
  // The date takes characters 0 to 9 and the time 11 to 18, with a space after each, so the first
  // colon is at 13 and the message starts at 20.
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(lines[0].substr(20), "failed to connect to db <mongodb://localhost:27017>: refused");
}

}  // namespace
}  // namespace customer::core
