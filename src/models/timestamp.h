#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace customer::models {

// An instant. Microseconds keep the clock's useful precision while covering every date a
// peer may send (including the year 1 that some peers use for "never"), so no conversion
// from or to the store can overflow.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// One reading of the process clock, cut to the milliseconds the store keeps, so a record
// returned by an insert reads the same as it does when read back later.
[[nodiscard]] Timestamp Now();

// RFC 3339 in UTC with as many fractional-second digits as needed ("Z" zone).
[[nodiscard]] std::string FormatRFC3339(Timestamp t);
// Parses RFC 3339 text with an optional fraction and a "Z" or +hh:mm / -hh:mm zone.
[[nodiscard]] std::optional<Timestamp> ParseRFC3339(std::string_view text);

// Milliseconds since the Unix epoch, rounded toward the past like the store does.
[[nodiscard]] std::int64_t ToUnixMillis(Timestamp t);
// The instant `millis` after the epoch, or nothing when it lies outside what Timestamp holds.
[[nodiscard]] std::optional<Timestamp> FromUnixMillis(std::int64_t millis);
// The instant `seconds` after the epoch, or nothing when it lies outside what Timestamp holds.
[[nodiscard]] std::optional<Timestamp> FromUnixSeconds(std::int64_t seconds);

}  // namespace customer::models
