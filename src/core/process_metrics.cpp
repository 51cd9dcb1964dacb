/*
 * Turns what Linux reports under /proc into Prometheus metric families for the calling process.
 * ProcessMetricFamilies reads the stat text and the boot time anew on each call, hands them to
 * ParseProcStat, which does no I/O itself, and wraps each figure in a one-sample family. Failure
 * travels as an empty optional: without the stat text or the boot time the result is empty, while
 * a failed descriptor count or limit query drops just its own series.
 */
#include "core/process_metrics.h"

#include <dirent.h>
#include <prometheus/metric_family.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace customer::core {
namespace {

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Accepts the text only when the whole of it is a number: "12" gives 12, while "12x" and an empty
// text give nothing.
std::optional<double> Number(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The "btime" line of /proc/stat: when the machine booted, in seconds since the epoch.
std::optional<double> BootTime() {
  const auto stat = ReadFile("/proc/stat");
  if (!stat) return std::nullopt;
  const auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  // The match begins at the newline, so 7 skips that, the five letters and the space.
  const auto begin = at + 7;
  const auto end = stat->find('\n', begin);
  // If no newline follows, `end` is npos and the length comes out huge; substr cuts it to what is
  // left of the text.
  return Number(std::string_view(*stat).substr(begin, end - begin));
}

std::optional<double> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Leaves out "." and "..", which the directory lists beside the descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the descriptor that reads the directory
}

prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily family{name, help, type, {}};
  family.metric.emplace_back();
  // The value must go into the member that matches the family's type, since a sample has a
  // separate slot for each.
  if (type == prometheus::MetricType::Counter) {
    family.metric.back().counter.value = value;
  } else {
    family.metric.back().gauge.value = value;
  }
  return family;
}

}  // namespace

std::optional<ProcessStats> ParseProcStat(std::string_view stat, double ticks_per_second,
                                          double page_bytes, double boot_time) {
  // The command name (second field) is in parentheses and may hold spaces and parentheses
  // itself; the fields after its last ")" are plain numbers, the state first (field 3).
  const auto close = stat.rfind(')');
  // sysconf answers -1 when it fails, so this also keeps a failed tick rate out of the divisions
  // below.
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    // The last field may have no separator after it; dropping the whole rest then ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // fields[0] is field 3 of the file; field N is fields[N - 3].
  const auto field = [&](std::size_t n) -> std::optional<double> {
    // A text cut short yields nothing here instead of a read past the end.
    if (n - 3 >= fields.size()) return std::nullopt;
    return Number(fields[n - 3]);
  };
  const auto utime = field(14);
  const auto stime = field(15);
  const auto start = field(22);
  const auto vsize = field(23);
  const auto rss = field(24);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  ProcessStats stats;
  // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3 seconds.
  stats.cpu_seconds = (*utime + *stime) / ticks_per_second;
  // The kernel counts the start in ticks since boot, so 5000 ticks at 100 per second is boot time
  // plus 50 seconds.
  stats.start_time_seconds = boot_time + *start / ticks_per_second;
  stats.virtual_bytes = *vsize;
  // The resident size is in pages, unlike the virtual size, which is already in bytes.
  stats.resident_bytes = *rss * page_bytes;
  return stats;
}

std::vector<prometheus::MetricFamily> ProcessMetricFamilies() {
  const auto stat_text = ReadFile("/proc/self/stat");
  const auto boot_time = BootTime();
  if (!stat_text || !boot_time) return {};
  auto stats = ParseProcStat(*stat_text, static_cast<double>(::sysconf(_SC_CLK_TCK)),
                             static_cast<double>(::sysconf(_SC_PAGESIZE)), *boot_time);
  if (!stats) return {};

  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  families.push_back(Family("process_cpu_seconds_total",
                            "Total user and system CPU time spent in seconds.", MetricType::Counter,
                            stats->cpu_seconds));
  families.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                            MetricType::Gauge, stats->resident_bytes));
  families.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                            MetricType::Gauge, stats->virtual_bytes));
  families.push_back(Family("process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.",
                            MetricType::Gauge, stats->start_time_seconds));
  if (const auto open = OpenDescriptors()) {
    families.push_back(
        Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *open));
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // An unlimited soft limit is reported as -1, not as the huge number that stands for infinity.
    const double max_fds =
        limit.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(limit.rlim_cur);
    families.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, max_fds));
  }
  return families;
}

}  // namespace customer::core
