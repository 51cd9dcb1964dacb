/*
 * Checks that a Timestamp survives conversion to and from RFC 3339 text and Unix counts without
 * shifting the instant. The format cases run through one parameterised body that writes a value,
 * compares the text and parses it back, so a single row covers both directions. The remaining
 * tests cover zone offsets, malformed text, the limits of the writable years and the rounding and
 * range of the integer conversions.
 */
#include "models/timestamp.h"

#include <gtest/gtest.h>

#include <limits>

namespace customer::models {
namespace {

using std::chrono::microseconds;
using namespace std::chrono_literals;

// Takes microseconds so that cases can add seconds, milliseconds and microseconds freely; chrono
// widens them without loss.
Timestamp At(std::chrono::sys_days day, microseconds since_midnight) {
  return Timestamp{day + since_midnight};
}

struct FormatCase {
  const char* name;
  Timestamp t;
  const char* text;
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, WritesUtcWithOnlyTheFractionDigitsNeeded) {
  EXPECT_EQ(FormatRFC3339(GetParam().t), GetParam().text);
  // Whatever is written reads back as the same instant.
  auto back = ParseRFC3339(GetParam().text);
  // Stops here on a refused text, since the next line dereferences the optional.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, GetParam().t);
}

using std::chrono::sys_days;
using std::chrono::year;

// 3723s is 3600 + 120 + 3, hence 01:02:03. The 120ms case shows the trailing zero dropped (.12),
// and 86399s is the last second of a day.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTest,
    ::testing::Values(
        FormatCase{"WholeSecond", At(sys_days{year{2024} / 3 / 5}, 3723s), "2024-03-05T01:02:03Z"},
        FormatCase{"Milliseconds", At(sys_days{year{2024} / 3 / 5}, 3723s + 120ms),
                   "2024-03-05T01:02:03.12Z"},
        FormatCase{"Microseconds", At(sys_days{year{2024} / 12 / 31}, 86399s + 999999us),
                   "2024-12-31T23:59:59.999999Z"},
        FormatCase{"Epoch", Timestamp{}, "1970-01-01T00:00:00Z"},
        FormatCase{"BeforeEpochWithFraction", At(sys_days{year{1969} / 12 / 31}, 86399s + 500ms),
                   "1969-12-31T23:59:59.5Z"},
        FormatCase{"YearOne", At(sys_days{year{1} / 1 / 1}, 0s), "0001-01-01T00:00:00Z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseRFC3339Test, ZonesAreFoldedIntoUtc) {
  auto utc = ParseRFC3339("2024-03-05T10:00:00Z");
  ASSERT_TRUE(utc);
  // The offset is subtracted: 13:00 at +03:00 and 05:30 at -04:30 are both 10:00 UTC.
  EXPECT_EQ(ParseRFC3339("2024-03-05T13:00:00+03:00"), utc);
  EXPECT_EQ(ParseRFC3339("2024-03-05T05:30:00-04:30"), utc);
  // Digits beyond the microsecond are dropped.
  EXPECT_EQ(ParseRFC3339("2024-03-05T10:00:00.000000999Z"), utc);
}

TEST(ParseRFC3339Test, RefusesMalformedText) {
  // Among these are a day February lacks, hour 24, a point with no digits after it, an offset
  // without its colon and text left over after the zone.
  for (const char* text : {"", "2024-03-05", "2024-03-05 10:00:00Z", "2024-03-05T10:00:00",
                           "2024-02-30T10:00:00Z", "2024-03-05T24:00:00Z", "2024-03-05T10:00:00.Z",
                           "2024-03-05T10:00:00+0300", "2024-03-05T10:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
}

TEST(ParseRFC3339Test, RefusesZonesThatCarryATimeOutOfTheWritableYears) {
  struct Case {
    const char* text;
    const char* written;  // nothing: refused
  };
  // The year limit applies after the offset is folded in. The first refused row would land on the
  // last minute before year 0, the second on 00:59:59 of year 10000.
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00-00:01", "0000-01-01T00:01:00Z"},
      {"0000-01-01T00:00:00+00:01", nullptr},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"},
      {"9999-12-31T23:00:00+01:00", "9999-12-31T22:00:00Z"},
      {"9999-12-31T23:59:59-01:00", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = ParseRFC3339(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(FormatRFC3339(*t), c.written);
  }
}

TEST(UnixConversionTest, MillisRoundTowardThePastAndRangesAreChecked) {
  EXPECT_EQ(ToUnixMillis(Timestamp{microseconds{1999}}), 1);
  // Division that truncates would give 0 here; flooring gives -1.
  EXPECT_EQ(ToUnixMillis(Timestamp{microseconds{-1}}), -1);
  EXPECT_EQ(FromUnixMillis(-62135596800000), At(sys_days{year{1} / 1 / 1}, 0s));
  // Scaling these extremes to microseconds overflows 64 bits, so the conversion has to answer with
  // nothing rather than a wrapped instant.
  EXPECT_FALSE(FromUnixMillis(std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_FALSE(FromUnixMillis(std::numeric_limits<std::int64_t>::min()).has_value());
  EXPECT_FALSE(FromUnixSeconds(std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_EQ(FromUnixSeconds(86400), Timestamp{std::chrono::sys_days{year{1970} / 1 / 2}});
}

}  // namespace
}  // namespace customer::models
