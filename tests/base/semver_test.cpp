/*
 * Pins down which version texts parse_semver accepts and the exact words in which it refuses
 * others. One table maps accepted texts to the whole parsed value, the other maps refused texts to
 * a reason. A single test walks both, tracing the text so that a failure names its row.
 */
#include "base/semver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ubo::base {
namespace {

TEST(ParseSemver, NumbersAndIdentifiers) {
  struct Case {
    std::string text;
    SemVer version;
  };
  const std::vector<Case> cases = {
      {"1.3.34", {1, 3, 34, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"10.20.30-rc.1+build.7", {10, 20, 30, "rc.1", "build.7"}},
      {"1.0.0-0a.x-y", {1, 0, 0, "0a.x-y", ""}},
      {"1.0.0+001", {1, 0, 0, "", "001"}},
      {"18446744073709551615.0.1", {18446744073709551615ull, 0, 1, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    // ASSERT, because *v below may be read only on success; it ends the whole test, so later rows
    // then go unchecked.
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(*v, c.version);
  }
  // Rows hold the bare reason, which the loop wraps with the text. 18446744073709551616 is 2^64,
  // one more than the largest major number accepted above.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"1.3", "expected MAJOR.MINOR.PATCH"},
      {"1.3.34.1", "expected MAJOR.MINOR.PATCH"},
      {"", "expected MAJOR.MINOR.PATCH"},
      {"1..3", "missing minor version number"},
      {"01.3.4", "leading zero in major version number"},
      {"1.3.x", "invalid character `x` in patch version number"},
      {"v1.3.4", "invalid character `v` in major version number"},
      {"18446744073709551616.0.0", "major version number is too large"},
      {"1.0.0-", "empty pre-release identifier"},
      {"1.0.0-a..b", "empty pre-release identifier"},
      {"1.0.0-01", "leading zero in pre-release identifier"},
      {"1.0.0+a_b", "invalid character `_` in build identifier"},
  };
  for (const auto& [text, error] : refusals) {
    SCOPED_TRACE(text);
    auto v = parse_semver(text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), fmt::format("invalid version `{}`: {}", text, error));
  }
}

}  // namespace
}  // namespace ubo::base
