#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace customer::core {

enum class Level { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

[[nodiscard]] std::string_view LevelName(Level level);

// One named value of a log entry.
struct Field {
  std::string key;
  boost::json::value value;
};

// The "error" field of an entry.
[[nodiscard]] Field ErrorField(const Error& error);
[[nodiscard]] Field ErrorField(std::string_view text);
// A field whose value is a text.
[[nodiscard]] Field TextField(std::string_view key, std::string_view value);

// Structured logger: one JSON object per line (level, ts, caller, msg, then the fields),
// sampled per message and second: the first 100 entries are written, then every 100th.
// A line written inside a TraceScope carries "traceId" and "spanId" after "msg".
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    Level min_level = Level::kInfo;
    Sink sink;    // standard error when empty
    Clock clock;  // the system clock when empty
    std::uint64_t sample_first = 100;
    std::uint64_t sample_thereafter = 100;
  };

  explicit Logger(Options options);
  // The production form: info and above, JSON on standard error, sampled.
  static std::shared_ptr<Logger> NewProduction();

  using Fields = std::vector<Field>;

  // Whether an entry of `level` passes the level filter: a caller whose fields cost something
  // to build asks first.
  [[nodiscard]] bool Enabled(Level level) const { return level >= options_.min_level; }

  void Log(Level level, std::string_view msg, const Fields& fields,
           std::source_location loc = std::source_location::current());
  void Debug(std::string_view msg, const Fields& fields = {},
             std::source_location loc = std::source_location::current()) {
    Log(Level::kDebug, msg, fields, loc);
  }
  void Info(std::string_view msg, const Fields& fields = {},
            std::source_location loc = std::source_location::current()) {
    Log(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, const Fields& fields = {},
            std::source_location loc = std::source_location::current()) {
    Log(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, const Fields& fields = {},
             std::source_location loc = std::source_location::current()) {
    Log(Level::kError, msg, fields, loc);
  }
  // Writes the entry only; ending the process is the caller's decision.
  void Fatal(std::string_view msg, const Fields& fields = {},
             std::source_location loc = std::source_location::current()) {
    Log(Level::kFatal, msg, fields, loc);
  }

 private:
  bool Sampled(Level level, std::string_view msg, std::int64_t second);

  Options options_;
  Mutex mutex_;
  struct Counter {
    std::int64_t second = 0;
    std::uint64_t count = 0;
  };
  std::unordered_map<std::string, Counter> counters_ GUARDED_BY(mutex_);
};

using LoggerPtr = std::shared_ptr<Logger>;

// The plain standard-error logger: "YYYY/MM/DD hh:mm:ss <message>". Used for the few
// start-up and low-level lines that do not go through the structured logger.
void PlainLog(std::string_view message);
// Redirects the plain logger (tests); an empty sink restores standard error.
void SetPlainLogSink(std::function<void(std::string_view line)> sink);

}  // namespace customer::core
