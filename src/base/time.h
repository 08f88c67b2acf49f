// Wall-clock readings as the integers that stores and replies carry (Unix milliseconds and
// seconds), and strftime-style formatting of such readings in local time or UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ubo::base {

// Milliseconds since the Unix epoch, rounded down; a clock set before the epoch reads 0 so
// that callers never store negative stamps.
std::int64_t millis_since_epoch(std::chrono::system_clock::time_point when);
std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point when);

// The moment `seconds` and `nanoseconds` after the Unix epoch, as the system's time stamps
// (file times, clock readings) give it.
std::chrono::system_clock::time_point unix_time_point(std::int64_t seconds,
                                                      std::int64_t nanoseconds);

std::int64_t now_millis();
std::int64_t now_seconds();

// Formats with strftime. Local time follows TZ as it is at the moment of the call.
std::string format_local_time(std::int64_t unix_millis, std::string_view strftime_pattern);
std::string format_utc_time(std::int64_t unix_millis, std::string_view strftime_pattern);

// An instant read from an RFC 3339 date-time ("2026-05-01T12:00:00.5+02:00"): seconds since
// the Unix epoch in UTC and the fraction in nanoseconds, so that texts with different offsets
// compare as the instants they denote.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, then "Z" or "+hh:mm" /
// "-hh:mm" ("T" and "Z" in either case); the calendar is checked (February 29 only in leap
// years). Anything else, surrounding white space included, gives none.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace ubo::base
