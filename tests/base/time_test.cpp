/*
 * Checks conversions between clock time points and Unix time, formatting in local time and UTC,
 * and the reading of RFC 3339 texts. Expected values are fixed numbers except for the current
 * time, which is bracketed by two readings of the clock. Local formatting depends on the
 * process-wide TZ variable, so tests that change it share a fixture that saves the old value first
 * and restores it afterwards. Two rounding rules meet here: time points before the epoch become 0,
 * while negative milliseconds handed to the formatters keep their sign.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

namespace ubo::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// The cast is needed where the system clock ticks more coarsely than nanoseconds, as there is no
// implicit conversion that loses precision. It cuts towards zero, so on a microsecond clock the -1
// ns row becomes the epoch itself.
system_clock::time_point at(nanoseconds since_epoch) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

struct EpochCase {
  const char* name;
  nanoseconds since_epoch;
  std::int64_t millis;
  std::int64_t seconds;
};

void PrintTo(const EpochCase& c, std::ostream* out) { *out << c.name; }

class EpochRuleTest : public ::testing::TestWithParam<EpochCase> {};

// Fractions are dropped, not rounded to the nearest: 1.500999999 s gives 1500 ms and 1 s. Anything
// before the epoch gives 0 in both units.
TEST_P(EpochRuleTest, RoundsDownAndClampsAtEpoch) {
  const EpochCase& c = GetParam();
  EXPECT_EQ(millis_since_epoch(at(c.since_epoch)), c.millis);
  EXPECT_EQ(seconds_since_epoch(at(c.since_epoch)), c.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EpochRuleTest,
    ::testing::Values(EpochCase{"Epoch", nanoseconds(0), 0, 0},
                      EpochCase{"JustUnderOneMilli", nanoseconds(999'999), 0, 0},
                      EpochCase{"OneMilli", nanoseconds(1'000'000), 1, 0},
                      EpochCase{"FractionDropped",
                                seconds(1) + milliseconds(500) + nanoseconds(999'999), 1500, 1},
                      EpochCase{"JustUnderOneSecond", nanoseconds(999'999'999), 999, 0},
                      EpochCase{"Recent", seconds(1'717'243'200) + nanoseconds(123'456'789),
                                1'717'243'200'123, 1'717'243'200},
                      EpochCase{"OneNanoBefore", nanoseconds(-1), 0, 0},
                      EpochCase{"LongBefore", -seconds(86'400 * 365), 0, 0}),
    [](const ::testing::TestParamInfo<EpochCase>& info) { return std::string(info.param.name); });

// The nanoseconds count forward even when the seconds are negative: -1 s and 500,000,000 ns make
// half a second before the epoch, not one and a half.
TEST(UnixTimePointTest, SecondsAndNanosecondsAddUp) {
  const struct {
    std::int64_t secs, nanos;
    nanoseconds since_epoch;
  } cases[] = {
      {0, 0, nanoseconds(0)},
      {1'717'243'200, 123'456'789, seconds(1'717'243'200) + nanoseconds(123'456'789)},
      {5, 999'999'999, seconds(5) + nanoseconds(999'999'999)},
      {-1, 500'000'000, -nanoseconds(500'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(unix_time_point(c.secs, c.nanos), at(c.since_epoch));
  }
}

// The reading under test must fall between two readings of the same clock; equality is allowed
// since all three often share a tick. This relies on the clock not being set back meanwhile.
TEST(NowTest, ReadsTheSystemClock) {
  const std::int64_t before = millis_since_epoch(system_clock::now());
  const std::int64_t now = now_millis();
  const std::int64_t after = millis_since_epoch(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);

  const std::int64_t before_s = seconds_since_epoch(system_clock::now());
  const std::int64_t now_s = now_seconds();
  const std::int64_t after_s = seconds_since_epoch(system_clock::now());
  EXPECT_LE(before_s, now_s);
  EXPECT_LE(now_s, after_s);
}

// Sets TZ for one test and puts the old value back, so other tests see the machine's zone.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer from getenv. An unset
    // TZ leaves saved_ empty, which TearDown tells apart from a TZ set to "".
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library take up the restored zone at once; changing the variable alone does not
    // update its zone state.
    tzset();
  }
  static void use_zone(const char* tz) { setenv("TZ", tz, 1); }

 private:
  std::optional<std::string> saved_;
};

// POSIX zone strings need no zone database: "JST-9" is nine hours east of UTC.
constexpr std::int64_t kSample = 1'700'000'000'123;  // 2023-11-14 22:13:20.123 UTC

// POSIX offsets are what must be added to local time to get UTC, so their sign is the reverse of
// the one %z prints. From 22:13:20 UTC, EST5 goes back five hours to 17:13:20, and IST-5:30 goes
// forward to 03:43, shown as +0530.
TEST_F(TimeZoneTest, LocalTimeFollowsTz) {
  use_zone("JST-9");
  EXPECT_EQ(format_local_time(kSample, "%Y-%m-%d %H:%M:%S %Z"), "2023-11-15 07:13:20 JST");
  use_zone("EST5");
  EXPECT_EQ(format_local_time(kSample, "%Y-%m-%d %H:%M:%S %Z"), "2023-11-14 17:13:20 EST");
  use_zone("IST-5:30");
  EXPECT_EQ(format_local_time(kSample, "%H:%M %z"), "03:43 +0530");
}

TEST_F(TimeZoneTest, UtcIgnoresTz) {
  use_zone("JST-9");
  EXPECT_EQ(format_utc_time(kSample, "%Y-%m-%d %H:%M:%S"), "2023-11-14 22:13:20");
  use_zone("EST5");
  EXPECT_EQ(format_utc_time(kSample, "%Y-%m-%d %H:%M:%S"), "2023-11-14 22:13:20");
}

// Rounding goes down, not towards zero: -1 ms belongs to second -1, which is 23:59:59 on the day
// before the epoch. -1000 is exactly that second, and -1001 falls into second -2.
TEST_F(TimeZoneTest, MillisAreRoundedDownToTheSecond) {
  use_zone("UTC0");
  EXPECT_EQ(format_local_time(999, "%H:%M:%S"), "00:00:00");
  EXPECT_EQ(format_local_time(-1, "%Y-%m-%d %H:%M:%S"), "1969-12-31 23:59:59");
  EXPECT_EQ(format_utc_time(-1000, "%H:%M:%S"), "23:59:59");
  EXPECT_EQ(format_utc_time(-1001, "%H:%M:%S"), "23:59:58");
}

// strftime returns 0 both for an empty result and for a buffer that is too small, so an empty
// pattern must not be taken for a lack of room. The long pattern makes 200 times 11, or 2200,
// characters.
TEST(FormatTimeTest, EmptyAndLongPatterns) {
  EXPECT_EQ(format_utc_time(kSample, ""), "");
  EXPECT_EQ(format_utc_time(kSample, "%p"), "PM");
  EXPECT_EQ(format_utc_time(kSample, "plain text"), "plain text");
  std::string pattern;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    pattern += "%Y-%m-%d ";
    expected += "2023-11-14 ";
  }
  EXPECT_EQ(format_utc_time(kSample, pattern), expected);
}

// The offset is subtracted to reach UTC: 14:00+02:00 and 11:30-00:30 are both 12:00Z. Fractions
// fill up to nanoseconds, so .5 is 500000000, and a tenth digit is refused. Small t and z pass,
// but a space for the T or an offset without its colon does not.
TEST(Rfc3339Test, ReadsInstantsWithTheirOffsets) {
  const std::vector<std::pair<std::string, std::optional<Instant>>> cases = {
      {"1970-01-01T00:00:00Z", Instant{0, 0}},
      {"2026-12-01T12:00:00Z", Instant{1796126400, 0}},
      {"2026-12-01t14:00:00+02:00", Instant{1796126400, 0}},
      {"2026-12-01T11:30:00-00:30", Instant{1796126400, 0}},
      {"2026-12-01T12:00:00.5z", Instant{1796126400, 500000000}},
      {"2026-12-01T12:00:00.123456789Z", Instant{1796126400, 123456789}},
      {"1969-12-31T23:59:59Z", Instant{-1, 0}},
      {"2024-02-29T00:00:00Z", Instant{1709164800, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-01T24:00:00Z", std::nullopt},
      {"2026-12-01T12:00:00", std::nullopt},
      {"2026-12-01 12:00:00Z", std::nullopt},
      {"2026-12-01T12:00:00.Z", std::nullopt},
      {"2026-12-01T12:00:00.1234567890Z", std::nullopt},
      {" 2026-12-01T12:00:00Z", std::nullopt},
      {"2026-12-01T12:00:00+0200", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rfc3339(text), expected) << text;
}

}  // namespace
}  // namespace ubo::base
