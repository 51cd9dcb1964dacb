#pragma once

// What the limit programs share: their option parsing, the measured window, percentiles and
// the process's own CPU time. Every program prints its figures as one JSON object.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/helpers.h"

namespace bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void Die(std::string_view program, std::string_view message) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
               static_cast<int>(message.size()), message.data());
  std::exit(1);
}

// "--name value" options; every name must be declared with its default (empty: none).
// --help prints `usage` and exits 0; anything unknown or without its value exits 2.
class Options {
 public:
  Options(std::string program, std::string usage, std::map<std::string, std::string> defaults)
      : program_(std::move(program)), usage_(std::move(usage)), values_(std::move(defaults)) {}

  void Parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "-h" || arg == "--help") {
        std::fputs(usage_.c_str(), stdout);
        std::exit(0);
      }
      const auto found = values_.find(std::string(arg));
      if (found == values_.end()) Usage("unknown option " + std::string(arg));
      if (i + 1 >= argc) Usage(std::string(arg) + " needs a value");
      found->second = argv[++i];
      given_.push_back(found->first);
    }
  }

  [[nodiscard]] const std::string& Text(const std::string& name) const { return values_.at(name); }
  [[nodiscard]] bool Given(const std::string& name) const {
    return std::find(given_.begin(), given_.end(), name) != given_.end();
  }

  // A whole number within [low, high]; anything else exits 2 with the reason.
  [[nodiscard]] std::int64_t Integer(const std::string& name, std::int64_t low,
                                     std::int64_t high) const {
    const std::string& text = values_.at(name);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
      Usage(name + " must be a whole number from " + std::to_string(low) + " to " +
            std::to_string(high) + ", not \"" + text + "\"");
    }
    return value;
  }

  [[noreturn]] void Usage(const std::string& message) const {
    std::fprintf(stderr, "%s: %s\n%s", program_.c_str(), message.c_str(), usage_.c_str());
    std::exit(2);
  }

 private:
  std::string program_;
  std::string usage_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> given_;
};

// How long a measured loop runs: until `count` operations (when given) or `duration`,
// whichever comes first, so a count can never make a run unbounded in time.
struct Bound {
  std::chrono::milliseconds duration;
  std::optional<std::int64_t> count;

  [[nodiscard]] bool Over(Clock::time_point start, std::int64_t done) const {
    if (count && done >= *count) return true;
    return Clock::now() - start >= duration;
  }
};

// --duration SECONDS (default 5) and --count N: with a count alone, a minute caps the time.
inline Bound BoundOf(const Options& options) {
  Bound bound{std::chrono::seconds(options.Integer("--duration", 1, 600)), std::nullopt};
  if (!options.Text("--count").empty()) {
    bound.count = options.Integer("--count", 1, 100'000'000);
    if (!options.Given("--duration")) bound.duration = std::chrono::seconds(60);
  }
  return bound;
}

// User plus system CPU time of the whole process, in microseconds.
inline std::int64_t ProcessCPUMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_usec;
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

inline double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One percentile definition for every bench program, so their figures compare.
using bench_common::Percentile;

// Latencies of one way of doing a call, with the figures every program reports for it.
struct Series {
  std::vector<double> micros;
  double seconds = 0;

  // {"count":..,"<rate_name>":..,"p50_us":..,"p99_us":..} plus, when given, the process's
  // CPU microseconds per call.
  [[nodiscard]] std::string JSON(std::string_view rate_name,
                                 std::optional<std::int64_t> cpu_micros = std::nullopt) {
    const double count = static_cast<double>(micros.size());
    const double rate = seconds > 0 ? count / seconds : 0;
    char text[320];
    int n = std::snprintf(text, sizeof text,
                          "{\"count\":%zu,\"%.*s\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f",
                          micros.size(), static_cast<int>(rate_name.size()), rate_name.data(), rate,
                          Percentile(micros, 0.5), Percentile(micros, 0.99));
    if (cpu_micros && count > 0 && n > 0 && static_cast<std::size_t>(n) < sizeof text) {
      n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n),
                         ",\"cpu_microseconds_per_call\":%.2f",
                         static_cast<double>(*cpu_micros) / count);
    }
    return std::string(text) + "}";
  }
};

// One way of making a call, measured beside the others.
struct Variant {
  Variant(std::string name_in, std::function<bool(std::string& error)> call_in)
      : name(std::move(name_in)), call(std::move(call_in)) {}

  std::string name;
  // One call; false with the reason in `error` stops the run.
  std::function<bool(std::string& error)> call;
  Series series;
  std::int64_t cpu_micros = 0;  // the process's CPU time over this variant's slices
};

// Runs the variants in turn, a slice of at most 100 ms each, so load from elsewhere on a
// shared machine falls on all of them alike. `bound` is per variant (its duration shared out
// equally among them). Each variant first makes `warmup` calls that are not measured.
// False with the reason when a call fails.
inline bool Interleave(std::vector<Variant>& variants, const Bound& bound, int warmup,
                       std::string& error) {
  for (auto& variant : variants) {
    for (int i = 0; i < warmup; ++i) {
      if (!variant.call(error)) {
        error = variant.name + ": " + error;
        return false;
      }
    }
  }
  const auto share = bound.duration / static_cast<int>(variants.size());
  constexpr auto kSlice = std::chrono::milliseconds(100);
  bool more = true;
  while (more) {
    more = false;
    for (auto& variant : variants) {
      const auto spent = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(variant.series.seconds));
      const auto count = static_cast<std::int64_t>(variant.series.micros.size());
      if (spent >= share || (bound.count && count >= *bound.count)) continue;
      more = true;
      const auto cpu_before = ProcessCPUMicros();
      const auto slice_start = Clock::now();
      const auto slice_end = slice_start + std::min<Clock::duration>(kSlice, share - spent);
      auto made = count;
      do {
        const auto began = Clock::now();
        if (!variant.call(error)) {
          error = variant.name + ": " + error;
          return false;
        }
        variant.series.micros.push_back(MicrosSince(began));
        ++made;
      } while (Clock::now() < slice_end && !(bound.count && made >= *bound.count));
      variant.series.seconds += MicrosSince(slice_start) / 1e6;
      variant.cpu_micros += ProcessCPUMicros() - cpu_before;
    }
  }
  return true;
}

// `text` as a JSON string literal.
inline std::string JSONString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Whether `host` names this machine's loopback interface; the programs talk to nothing else.
inline bool IsLoopback(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace bench
