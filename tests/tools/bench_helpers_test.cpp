/*
 * Pins the edge behaviour of the percentile, splitting and number-parsing helpers in bench_common.
 * Each test walks a table of inputs with the results they must give and prints the failing input,
 * so a new edge case is one more row. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../../tools/bench/common/helpers.h"

namespace customer::testing {
namespace {

// The rank counts from zero and is p times (n - 1), rounded: for p = 0.9 and four samples, 0.9 * 3
// = 2.7 becomes 3, the last sorted value, 40. The input is out of order on purpose, since unsorted
// it would give 40 for p = 0.
TEST(BenchHelpersTest, PercentileTakesTheRoundedRankOfTheSortedSamples) {
  const std::vector<double> unsorted{40, 10, 30, 20};
  const struct {
    double p;
    double want;
  } cases[] = {
      {0.0, 10},   // the minimum
      {0.5, 30},   // rank 1.5 rounds up
      {0.9, 40},   // rank 2.7
      {0.99, 40},  // rank 2.97
      {1.0, 40},   // the maximum, never past the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bench_common::Percentile(unsorted, c.p), c.want) << "p=" << c.p;
  }
  // No samples must give 0 and not an out-of-range read; one sample has only rank 0, so it answers
  // for 0.99 too.
  EXPECT_EQ(bench_common::Percentile({}, 0.5), 0);
  EXPECT_EQ(bench_common::Percentile({7}, 0.99), 7);
}

// "host:" yields one part, not two, so code that expects a host and a port has to check the number
// of parts.
TEST(BenchHelpersTest, SplitKeepsInnerEmptyPartsAndDropsATrailingOne) {
  const struct {
    const char* text;
    char by;
    std::vector<std::string> want;
  } cases[] = {
      {"127.0.0.1:8080", ':', {"127.0.0.1", "8080"}},
      {"a,,b,", ',', {"a", "", "b"}},
      {",a", ',', {"", "a"}},
      {"", ',', {}},
      {"host:", ':', {"host"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bench_common::Split(c.text, c.by), c.want) << '"' << c.text << '"';
  }
}

TEST(BenchHelpersTest, WholeNumberAcceptsOnlyADecimalWithinTheBounds) {
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1", 1},
      {"600", 600},           // both bounds are inside
      {"0", std::nullopt},    // below
      {"601", std::nullopt},  // above
      {"", std::nullopt},
      {"12s", std::nullopt},
      {" 5", std::nullopt},
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {"5.0", std::nullopt},
      {"99999999999999999999", std::nullopt},  // past 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bench_common::WholeNumber(c.text, 1, 600), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace customer::testing
