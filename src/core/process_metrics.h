#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace prometheus {
struct MetricFamily;
}  // namespace prometheus

namespace customer::core {

// What the kernel says about this process, read from /proc when asked.
struct ProcessStats {
  double cpu_seconds = 0;         // user and system time
  double resident_bytes = 0;      // resident set size
  double virtual_bytes = 0;       // virtual memory size
  double start_time_seconds = 0;  // since the Unix epoch
  double open_fds = 0;
  double max_fds = 0;  // the soft limit on open descriptors
};

// Parses the text of /proc/<pid>/stat with the clock ticks per second, the page size and the
// boot time (seconds since the epoch); nothing when the text is not in that form.
[[nodiscard]] std::optional<ProcessStats> ParseProcStat(std::string_view stat,
                                                        double ticks_per_second, double page_bytes,
                                                        double boot_time);

// The standard process series (process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_start_time_seconds, process_open_fds,
// process_max_fds) of the calling process; none when /proc cannot be read.
[[nodiscard]] std::vector<prometheus::MetricFamily> ProcessMetricFamilies();

}  // namespace customer::core
