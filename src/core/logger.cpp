#include "core/logger.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <ctime>

#include "core/trace.h"

namespace customer::core {
namespace {

void WriteToStderr(std::string_view line) {
  // One write per entry keeps concurrent lines from interleaving.
  std::string buffer(line);
  buffer.push_back('\n');
  const char* data = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string ShortCaller(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  // Keep the folder and the file name, enough to find the line without leaking build paths.
  auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto before = file.rfind('/', last - 1);
    if (before != std::string_view::npos) file = file.substr(before + 1);
  }
  return fmt::format("{}:{}", file, loc.line());
}

std::mutex& PlainMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& PlainSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

bool KeysAreDistinct(const Logger::Fields& fields, bool traced) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& key = fields[i].key;
    if (key == "caller" || key == "msg") return false;
    if (traced && (key == "traceId" || key == "spanId")) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (fields[j].key == key) return false;
    }
  }
  return true;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kDPanic:
      return "dpanic";
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
  }
  return "info";
}

Field ErrorField(const Error& error) { return Field{"error", boost::json::value(error.Text())}; }
Field ErrorField(std::string_view text) { return Field{"error", boost::json::value(text)}; }
Field TextField(std::string_view key, std::string_view value) {
  return Field{std::string(key), boost::json::value(value)};
}

Logger::Logger(Options options) : options_(std::move(options)) {
  if (!options_.sink) options_.sink = WriteToStderr;
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<Logger> Logger::NewProduction() { return std::make_shared<Logger>(Options{}); }

bool Logger::Sampled(Level level, std::string_view msg, std::int64_t second) {
  std::string key(LevelName(level));
  key.push_back('\x1f');
  key.append(msg);
  MutexLock lock(mutex_);
  auto& counter = counters_[key];
  if (counter.second != second) {
    counter.second = second;
    counter.count = 0;
  }
  const std::uint64_t n = ++counter.count;
  if (n <= options_.sample_first) return true;
  return options_.sample_thereafter != 0 &&
         (n - options_.sample_first) % options_.sample_thereafter == 0;
}

void Logger::Log(Level level, std::string_view msg, const Fields& fields,
                 std::source_location loc) {
  if (level < options_.min_level) return;
  const auto now = options_.clock();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  if (!Sampled(level, msg, micros / 1'000'000)) return;

  // The time is written by hand: seconds with a fixed fraction read better than the
  // exponent form a generic serialiser picks for large doubles.
  std::string line = fmt::format(R"({{"level":"{}","ts":{}.{:06},)", LevelName(level),
                                 micros / 1'000'000, micros % 1'000'000);
  // Lines written while a request or an act is worked on carry its trace, so one search for
  // the trace id finds all of them, here and in the peers' logs.
  const TraceContext* trace = CurrentTrace();
  if (KeysAreDistinct(fields, trace != nullptr)) {
    // Written field by field: gathering them into one object first would copy every value,
    // and some entries carry a whole account or tariff list.
    line.append(R"("caller":)").append(boost::json::serialize(ShortCaller(loc)));
    line.append(R"(,"msg":)").append(boost::json::serialize(msg));
    if (trace != nullptr) {
      line.append(R"(,"traceId":")").append(trace->TraceID());
      line.append(R"(","spanId":")").append(trace->SpanID()).push_back('"');
    }
    for (const auto& field : fields) {
      line.push_back(',');
      line.append(boost::json::serialize(field.key)).push_back(':');
      line.append(boost::json::serialize(field.value));
    }
    line.push_back('}');
    options_.sink(line);
    return;
  }
  // A field named like another, or like "caller" or "msg", replaces that value in place.
  boost::json::object rest;
  rest["caller"] = ShortCaller(loc);
  rest["msg"] = msg;
  if (trace != nullptr) {
    rest["traceId"] = trace->TraceID();
    rest["spanId"] = trace->SpanID();
  }
  for (const auto& field : fields) rest[field.key] = field.value;
  const std::string tail = boost::json::serialize(rest);
  line.append(tail, 1, std::string::npos);
  options_.sink(line);
}

void PlainLog(std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} {}", local, message);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::lock_guard lock(PlainMutex());
  if (PlainSink()) {
    PlainSink()(line);
  } else {
    WriteToStderr(line);
  }
}

void SetPlainLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(PlainMutex());
  PlainSink() = std::move(sink);
}

}  // namespace customer::core
