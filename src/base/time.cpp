#include "base/time.h"

#include <ctime>

namespace ubo::base {
namespace {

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

std::chrono::system_clock::time_point unix_time_point(std::int64_t seconds, std::int64_t nanoseconds) {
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

}  // namespace ubo::base
