// Wall-clock readings as the integers that stores and replies carry (Unix milliseconds and
// seconds), and strftime-style formatting of such readings in local time or UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ubo::base {

// Milliseconds since the Unix epoch, rounded down; a clock set before the epoch reads 0 so
// that callers never store negative stamps.
std::int64_t millis_since_epoch(std::chrono::system_clock::time_point when);
std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point when);

// The moment `seconds` and `nanoseconds` after the Unix epoch, as the system's time stamps
// (file times, clock readings) give it.
std::chrono::system_clock::time_point unix_time_point(std::int64_t seconds, std::int64_t nanoseconds);

std::int64_t now_millis();
std::int64_t now_seconds();

// Formats with strftime. Local time follows TZ as it is at the moment of the call.
std::string format_local_time(std::int64_t unix_millis, std::string_view strftime_pattern);
std::string format_utc_time(std::int64_t unix_millis, std::string_view strftime_pattern);

}  // namespace ubo::base
