#pragma once

// Small helpers the bench and soak programs share. Header-only, so each program keeps its one
// source file and its own CMake target.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench_common {

// The value at rank p·(n−1) rounded to the nearest (p in [0, 1], so p = 1 is the maximum);
// 0 for no samples. Takes a copy to sort, as callers ask for several percentiles of one set.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Parts of `text` between `by`; inner empty parts are kept, a trailing empty one is not
// ("a,,b," gives a, "", b).
inline std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == by) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// A whole decimal number within [low, high], the whole text and nothing else; nullopt
// otherwise, so each program can report it with its own usage.
inline std::optional<std::int64_t> WholeNumber(std::string_view text, std::int64_t low,
                                               std::int64_t high) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

}  // namespace bench_common
