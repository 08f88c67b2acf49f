/*
 * Converts between system clock points, Unix integers, strftime text and RFC 3339 date-times. Both
 * formatters floor the milliseconds to whole seconds, break them down in local time or UTC, and
 * share one strftime loop. The parser goes the other way without the C library's calendar: it
 * reads fixed columns, checks the ranges, counts days from the epoch and subtracts the offset. The
 * formatters answer failure with an empty string, the parser with nullopt.
 */
#include "base/time.h"

#include <ctime>

namespace ubo::base {
namespace {

// Division truncates toward zero, so a negative remainder takes one more second off: -1500 ms
// divides to -1 and becomes -2, while -2000 stays at -2.
std::time_t seconds_floor(std::int64_t unix_millis) {
  std::int64_t seconds = unix_millis / 1000;
  if (unix_millis % 1000 < 0) --seconds;
  return static_cast<std::time_t>(seconds);
}

std::string format_tm(const std::tm& tm, std::string_view pattern) {
  // strftime returns 0 both for "no room" and for an empty result; a trailing space that is
  // cut off afterwards makes every successful result non-empty, so 0 only ever means "no room".
  std::string format(pattern);
  format.push_back(' ');
  std::string out(64 + pattern.size() * 4, '\0');
  // Each retry quadruples the buffer; after eight attempts without room the result is the empty
  // string.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::size_t written = std::strftime(out.data(), out.size(), format.c_str(), &tm);
    if (written > 0) {
      out.resize(written - 1);
      return out;
    }
    out.resize(out.size() * 4);
  }
  return {};
}

}  // namespace

std::int64_t millis_since_epoch(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::chrono::system_clock::time_point unix_time_point(std::int64_t seconds,
                                                      std::int64_t nanoseconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

std::int64_t now_millis() { return millis_since_epoch(std::chrono::system_clock::now()); }

std::int64_t now_seconds() { return seconds_since_epoch(std::chrono::system_clock::now()); }

std::string format_local_time(std::int64_t unix_millis, std::string_view strftime_pattern) {
  const std::time_t seconds = seconds_floor(unix_millis);
  // localtime_r need not look at TZ again after the first call; tzset makes a changed TZ count.
  tzset();
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) return {};
  return format_tm(tm, strftime_pattern);
}

std::string format_utc_time(std::int64_t unix_millis, std::string_view strftime_pattern) {
  const std::time_t seconds = seconds_floor(unix_millis);
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return {};
  return format_tm(tm, strftime_pattern);
}

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so that a leap day is its last day: January and February
  // belong to the year before.
  y -= m <= 2;
  // Shifting a negative year by 399 makes the truncating division round down, which keeps yoe
  // within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and the epoch. For
  // 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view t) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test must stand before the first direct index; with 20 characters, every fixed column
  // exists.
  if (!read_digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !read_digits(t, 5, 2, month) ||
      t[7] != '-' || !read_digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !read_digits(t, 11, 2, hour) || t[13] != ':' || !read_digits(t, 14, 2, minute) ||
      t[16] != ':' || !read_digits(t, 17, 2, second))
    return std::nullopt;
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > month_days[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int32_t nanos = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (t[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0 || digits > 9) return std::nullopt;
    // Scales to nanoseconds: ".5" reads 5 from one digit and is multiplied by ten eight times,
    // giving 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  if (at >= t.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (t[at] == 'Z' || t[at] == 'z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    int oh = 0, om = 0;
    if (!read_digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !read_digits(t, at + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // For 12:00:00+02:00 this is 7200, which is subtracted below to give 10:00:00 UTC.
    offset = (t[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  const std::int64_t seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  return Instant{seconds, nanos};
}

}  // namespace ubo::base
