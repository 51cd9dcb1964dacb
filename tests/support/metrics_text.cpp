/*
 * Turns Prometheus text into a map from series to value and looks series up in it. Sample rebuilds
 * the exact spelling of a series from a name and labels, so its lookup depends on ParseSamples
 * keeping the series text unchanged.
 */
#include "support/metrics_text.h"

#include <cstdlib>

namespace customer::testing {

Samples ParseSamples(std::string_view text) {
  Samples samples;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    // The value follows the last space, because label values may hold spaces themselves: a{b="x
    // y"} 3 splits into a{b="x y"} and 3.
    const auto space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    samples[std::string(line.substr(0, space))] =
        std::strtod(std::string(line.substr(space + 1)).c_str(), nullptr);
  }
  return samples;
}

std::optional<double> Sample(const Samples& samples, std::string_view name,
                             const std::map<std::string, std::string>& labels) {
  std::string series(name);
  if (!labels.empty()) {
    series += '{';
    // The exposition writes labels in name order, a bucket's "le" last.
    bool first = true;
    const auto add = [&](const std::string& label, const std::string& value) {
      if (!first) series += ',';
      first = false;
      series += label + "=\"" + value + "\"";
    };
    for (const auto& [label, value] : labels) {
      if (label != "le") add(label, value);
    }
    if (const auto le = labels.find("le"); le != labels.end()) add(le->first, le->second);
    series += '}';
  }
  const auto found = samples.find(series);
  if (found == samples.end()) return std::nullopt;
  return found->second;
}

std::size_t SeriesCount(const Samples& samples, std::string_view name) {
  std::size_t count = 0;
  for (const auto& [series, value] : samples) {
    // The name must end the key or be followed by a brace, so counting jobs skips
    // jobs_failed{a="x"}.
    if (series.starts_with(name) && (series.size() == name.size() || series[name.size()] == '{')) {
      ++count;
    }
  }
  return count;
}

}  // namespace customer::testing
