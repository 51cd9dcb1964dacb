/*
 * Turns instants into RFC 3339 text and Unix counts and back, at microsecond precision in UTC. The
 * parser walks the text once with a shared position that ReadDigits and Expect advance, then
 * checks ranges, builds the instant and moves it to UTC. Text or numbers that cannot be
 * represented give an empty optional instead of an exception.
 */
#include "models/timestamp.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>

namespace customer::models {

namespace {

using std::chrono::days;
using std::chrono::microseconds;

constexpr std::int64_t kMicrosPerMilli = 1000;
constexpr std::int64_t kMicrosPerSecond = 1000000;

// Takes exactly count ASCII digits, so signs and blanks are refused. On failure neither pos nor
// out changes. Callers ask for at most four digits, which keeps value far from overflow.
bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Timestamp Now() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::string FormatRFC3339(Timestamp t) {
  // Floor, not truncation, keeps the time of day non-negative before 1970: one microsecond before
  // the epoch becomes day -1 at 23:59:59.999999.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<microseconds> tod{t - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  auto fraction = tod.subseconds().count();
  if (fraction != 0) {
    // Padding to six digits must come before trimming the zeros: 5000 microseconds become "005000"
    // and then ".005", while 120000 become ".12".
    std::string digits = fmt::format("{:06}", fraction);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::optional<Timestamp> ParseRFC3339(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
  ++pos;
  if (!ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, second)) {
    return std::nullopt;
  }
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // Digits beyond the microsecond are dropped, not rounded, like the clock would.
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to microseconds: ".5" is read as 5 and multiplied by ten five
    // times to 500000. With six or more digits the loop does not run.
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const bool negative = text[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!ReadDigits(text, pos, 2, oh) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // The sign covers hours and minutes together, so -05:30 is -330. The offset is subtracted
    // later: 12:00:00+05:30 becomes 06:30:00 UTC.
    offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Catches what the digit checks let through, such as month 13 or February 29 in 2023, and must
  // run before the conversion to sys_days, whose result is unspecified for an invalid date.
  if (!ymd.ok()) return std::nullopt;
  // A leap second is folded into the next second, which is all a microsecond clock can say.
  Timestamp t = std::chrono::sys_days{ymd} + std::chrono::hours{hour} +
                std::chrono::minutes{minute} + std::chrono::seconds{second} + microseconds{micros} -
                std::chrono::minutes{offset_minutes};
  // A zone can carry a time across the first or last day RFC 3339 can write; such a time
  // would be written in a form nothing reads back.
  constexpr std::chrono::sys_days kFirstDay{std::chrono::year{0} / 1 / 1};
  constexpr std::chrono::sys_days kPastLastDay{std::chrono::year{10000} / 1 / 1};
  // For example, 9999-12-31T23:30:00-01:00 lands in year 10000, whose five digits the four-digit
  // year read above would refuse.
  if (t < kFirstDay || t >= kPastLastDay) return std::nullopt;
  return t;
}

std::int64_t ToUnixMillis(Timestamp t) {
  // One microsecond before the epoch gives -1, where a plain cast would give 0.
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

std::optional<Timestamp> FromUnixMillis(std::int64_t millis) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max() / kMicrosPerMilli;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min() / kMicrosPerMilli;
  // The range is tested before the multiplication because signed overflow is undefined. Both
  // limits are divided toward zero, so multiplying them back stays within 64 bits.
  if (millis > kMax || millis < kMin) return std::nullopt;
  return Timestamp{microseconds{millis * kMicrosPerMilli}};
}

std::optional<Timestamp> FromUnixSeconds(std::int64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max() / kMicrosPerSecond;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min() / kMicrosPerSecond;
  if (seconds > kMax || seconds < kMin) return std::nullopt;
  return Timestamp{microseconds{seconds * kMicrosPerSecond}};
}

}  // namespace customer::models
