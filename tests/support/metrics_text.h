#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace customer::testing {

// The samples of a Prometheus text exposition, by series as written
// ("name{a=\"x\",b=\"y\"}"); comment lines are left out.
using Samples = std::map<std::string, double>;
[[nodiscard]] Samples ParseSamples(std::string_view text);

// The series of `name` with exactly these labels, or nothing when it is not exposed.
[[nodiscard]] std::optional<double> Sample(const Samples& samples, std::string_view name,
                                           const std::map<std::string, std::string>& labels = {});

// How many series of `name` are exposed, whatever their labels.
[[nodiscard]] std::size_t SeriesCount(const Samples& samples, std::string_view name);

}  // namespace customer::testing
