/*
 * Checks the process figures in two ways: ParseProcStat on fixed stat lines with known units, and
 * the full exposition of the running test process. The fixed lines allow exact results, while the
 * live values can only be held between bounds. The open descriptor count is read twice around a
 * dup, to show that Serialize measures anew each time.
 */
#include "core/process_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "core/metrics.h"
#include "support/metrics_text.h"

namespace customer::core {
namespace {

// An empty expected value means that the line must be rejected as a whole, not read in part.
struct StatCase {
  const char* name;
  std::string stat;
  std::optional<ProcessStats> expected;
};

// Fields 3 to 24 of a stat line after the command: state, then 21 numbers. utime (14) 250,
// stime (15) 150, starttime (22) 1000, vsize (23) 4096000, rss (24) 300.
constexpr const char* kTail =
    " S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 9 0 1000 4096000 300 18446744073709551615";

class ParseProcStatTest : public ::testing::TestWithParam<StatCase> {};

TEST_P(ParseProcStatTest, ReadsTheFieldsAfterTheCommand) {
  const auto& c = GetParam();
  // The arguments after the line are clock ticks per second, bytes per page and the boot time in
  // Unix seconds.
  const auto stats = ParseProcStat(c.stat, 100, 4096, 1'700'000'000);
  ASSERT_EQ(stats.has_value(), c.expected.has_value());
  // For a rejected line there are no numbers to compare, and reading the empty optional would be
  // undefined.
  if (!stats) return;
  EXPECT_DOUBLE_EQ(stats->cpu_seconds, c.expected->cpu_seconds);
  EXPECT_DOUBLE_EQ(stats->start_time_seconds, c.expected->start_time_seconds);
  EXPECT_DOUBLE_EQ(stats->virtual_bytes, c.expected->virtual_bytes);
  EXPECT_DOUBLE_EQ(stats->resident_bytes, c.expected->resident_bytes);
}

// From the tail above: (250 + 150) / 100 ticks gives 4 s of CPU time, 300 pages of 4096 bytes are
// resident, and the start is 1000 / 100 = 10 s after boot.
const ProcessStats kExpected{.cpu_seconds = 4.0,
                             .resident_bytes = 300.0 * 4096,
                             .virtual_bytes = 4096000,
                             .start_time_seconds = 1'700'000'010};

// The command ends at the last closing parenthesis, not the first. The rejected lines have no
// parentheses, stop at field 14, or hold letters where utime belongs.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseProcStatTest,
    ::testing::Values(
        StatCase{"PlainName", std::string("42 (customer)") + kTail, kExpected},
        // A command name may carry spaces and parentheses of its own.
        StatCase{"NameWithSpacesAndParens", std::string("42 (a) b (c))") + kTail, kExpected},
        StatCase{"NoCommand", "42 customer S 1 2", std::nullopt},
        StatCase{"CutShort", "42 (customer) S 1 2 3 4 5 6 7 8 9 10 250", std::nullopt},
        StatCase{"NotANumber",
                 std::string("42 (x) S 1 2 3 4 5 6 7 8 9 10 abc 150 "
                             "0 0 20 0 9 0 1000 4096000 300"),
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessMetricsTest, TheExpositionCarriesTheStandardProcessSeries) {
  Metrics metrics;
  const auto samples = testing::ParseSamples(metrics.Serialize());
  const auto now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A missing series is reported by name and read as -1, so the later checks can still run.
  const auto value = [&](const char* name) {
    const auto found = testing::Sample(samples, name);
    EXPECT_TRUE(found.has_value()) << name;
    return found.value_or(-1);
  };
  // One MiB is a low floor that a running test process surely exceeds; it would expose a value
  // given in pages or kilobytes only if that number fell below it.
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GT(value("process_cpu_seconds_total"), 0);
  // The test process started within the last day, not in the future.
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  EXPECT_GT(value("process_start_time_seconds"), now - 86'400);
  // stdin, stdout and stderr at least; the directory read is not counted.
  const double open = value("process_open_fds");
  EXPECT_GE(open, 3);
  // Duplicating stdout opens exactly one more descriptor. The samples taken earlier cannot show
  // it, so the next check serializes again.
  const int extra = ::dup(1);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(testing::Sample(testing::ParseSamples(metrics.Serialize()), "process_open_fds"),
            open + 1);
  ::close(extra);
  EXPECT_GE(value("process_max_fds"), open);
}

}  // namespace
}  // namespace customer::core
