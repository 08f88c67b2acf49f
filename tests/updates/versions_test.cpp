/*
 * Checks how version texts, manifest times and content-range texts are parsed, and which
 * comparisons the updater draws from them. Most tests walk a table of inputs and expected results,
 * streaming the input into the failure message so that a broken row can be found. The manifest
 * tests that need a ContentManifest start from one shared helper and overwrite just the fields
 * under test. Much of the tables pins down what happens on malformed or missing input: parsers
 * give nullopt, the age checks answer false, and the minimum-version check gives an error.
 */
#include "updates/versions.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "updates/build_manifest.h"
#include "updates/content_manifest.h"

namespace ubo::updates {
namespace {

TEST(VersionsTest, VersionTexts) {
  // Surrounding white space, including U+3000, and repeated lowercase v prefixes are dropped, and
  // parts after the third are ignored. Each part must fit 64 bits: 18446744073709551615 is the
  // largest accepted, and one more gives nullopt.
  const std::vector<std::pair<std::string, std::optional<Version>>> cases = {
      {"1.2.3", Version{1, 2, 3}},
      {" v1.3.34 ", Version{1, 3, 34}},
      {"vv1.2.3", Version{1, 2, 3}},
      {"V1.2.3", std::nullopt},
      {"1.2.3.4", Version{1, 2, 3}},
      {"1.2.3-beta", std::nullopt},
      {"1.2.3+build", std::nullopt},
      {"+1.2.3", Version{1, 2, 3}},
      {"1.+2.3", Version{1, 2, 3}},
      {"1.02.3", Version{1, 2, 3}},
      {"18446744073709551615.0.0", Version{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.3", std::nullopt},
      {"", std::nullopt},
      {"1..3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.+.3", std::nullopt},
      {"\u30001.2.3\u3000", Version{1, 2, 3}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text;
  // Parts compare as numbers, so minor 2 is below minor 10, although as text "1.2.10" sorts after
  // "1.10.0".
  EXPECT_LT(*parse_version("1.2.10"), *parse_version("1.10.0"));
}

// The fixed version 2026.12.1 is repeated in the error texts expected below, so changing it here
// breaks those rows.
ContentManifest manifest_of(std::string min_version) {
  ContentManifest m;
  m.version = "2026.12.1";
  m.min_launcher_version = std::move(min_version);
  m.pub_date = "2026-12-01T00:00:00Z";
  return m;
}

TEST(VersionsTest, MinimumLauncherVersion) {
  struct Case {
    std::string running, demanded;
    std::string error;  // empty: passes
  };
  // A running version may carry a suffix that parse_version rejects: 1.3.35-beta.1 counts as
  // 1.3.35 and meets that minimum, while the error still quotes the full text. An unreadable
  // minimum is an error, not a pass.
  const std::vector<Case> cases = {
      {"1.3.34", "1.3.35", "launcher 1.3.34 too old for content 2026.12.1; need >= 1.3.35"},
      {"1.3.34", "v1.3.34", ""},
      {"1.3.34", "1.2.99", ""},
      {"1.3.34", "latest", "bad minLauncherVersion: latest"},
      {"1.3.35-beta.1", "1.3.35", ""},
      {"1.3.34+build.7", "2.0.0",
       "launcher 1.3.34+build.7 too old for content 2026.12.1; need >= 2.0.0"},
  };
  for (const auto& c : cases) {
    auto result = check_min_launcher_version(c.running, manifest_of(c.demanded));
    if (c.error.empty())
      EXPECT_TRUE(result.ok()) << c.running << " " << c.demanded;
    else
      EXPECT_EQ(result.ok() ? "" : result.error(), c.error);
  }
}

TEST(VersionsTest, ManifestsOlderThanTheBuild) {
  const std::optional<std::string> built = "2026-12-01T12:00:00Z";
  struct Case {
    std::optional<std::string> source_built_at;
    std::string pub_date;
    std::optional<std::string> build;
    bool predates;
  };
  // The source time decides when present, even against a contrary pub_date, which is used just
  // when the source time is absent; an unreadable one such as "yesterday" does not fall back.
  // Offsets count: 14:00:00+02:00 is 12:00:00Z, equal to the build and so not older, while
  // 13:59:59+02:00 is one second earlier. Without a readable build time the answer is false.
  const std::vector<Case> cases = {
      {"2026-12-01T11:59:59Z", "2030-01-01T00:00:00Z", built, true},
      {"2026-12-01T12:00:00Z", "2000-01-01T00:00:00Z", built, false},
      {"2026-12-01T14:00:00+02:00", "2000-01-01T00:00:00Z", built, false},
      {"2026-12-01T13:59:59+02:00", "2030-01-01T00:00:00Z", built, true},
      {"2026-12-01T11:59:59.999Z", "", built, true},
      {std::nullopt, "2026-11-30T00:00:00Z", built, true},
      {std::nullopt, "2026-12-02T00:00:00Z", built, false},
      {"yesterday", "2000-01-01T00:00:00Z", built, false},
      {"2026-11-30T00:00:00Z", "", std::nullopt, false},
      {"2026-11-30T00:00:00Z", "", std::string("not a time"), false},
  };
  for (const auto& c : cases) {
    ContentManifest m = manifest_of("1.0.0");
    m.source_built_at = c.source_built_at;
    m.pub_date = c.pub_date;
    EXPECT_EQ(predates_build(m, c.build), c.predates)
        << c.source_built_at.value_or("-") << " " << c.pub_date;
  }
}

TEST(VersionsTest, ManifestsOlderThanTheInstalledVersion) {
  struct Case {
    std::string offered, installed;
    bool older;
  };
  // Only a strictly lower version is older, and a text that does not parse on either side gives
  // false.
  const std::vector<Case> cases = {
      {"1.0.0", "2.0.0", true},
      {"v1.9.9", "1.10.0", true},
      {"2026.12.1", "2026.12.10", true},
      {"2.0.0", "2.0.0", false},
      {"v2.0.0", "2.0.0", false},
      {"2.0.1", "2.0.0", false},
      {"1.10.0", "1.9.9", false},
      {"junk", "2.0.0", false},
      {"1.0.0", "", false},
      {"1.0.0", "not a version", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(older_than_installed(c.offered, c.installed), c.older)
        << c.offered << " " << c.installed;
}

TEST(VersionsTest, TheBuildManifestNamesTheBuildTime) {
  EXPECT_EQ(built_at_of("{\"builtAtUtc\":\"2026-01-01T00:00:00Z\"}"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(built_at_of("{\"builtAtUtc\":5}"), std::nullopt);
  EXPECT_EQ(built_at_of("{}"), std::nullopt);
  EXPECT_EQ(built_at_of("not json"), std::nullopt);
  // The program's own was stamped when it was built, in RFC 3339.
  ASSERT_TRUE(build_time_utc().has_value()) << build_manifest_json();
  // Dereferencing relies on the ASSERT above, which ends the test when there is no build time.
  EXPECT_TRUE(base::parse_rfc3339(*build_time_utc()).has_value()) << *build_time_utc();
  ContentManifest m = manifest_of("1.0.0");
  m.source_built_at = "2000-01-01T00:00:00Z";
  // No build time is passed, so this also shows that the call finds one itself: a missing time
  // would give false, as in the table above.
  EXPECT_TRUE(predates_build(m));
}

TEST(VersionsTest, ContentRanges) {
  // The result holds the start and the total, not the end: 100-199/1000 gives {100, 1000}. A total
  // of * or nothing is unknown, but the slash is required. The unit must be lowercase and followed
  // by a space, and a start beyond 64 bits is refused.
  const std::vector<std::pair<std::string, std::optional<ContentRange>>> cases = {
      {"bytes 100-199/1000", ContentRange{100, 1000}},
      {" bytes 100-199/* ", ContentRange{100, std::nullopt}},
      {"bytes 0-0/", ContentRange{0, std::nullopt}},
      {"bytes +5-9/+10", ContentRange{5, 10}},
      {"bytes  7 -9/ 10 ", ContentRange{7, 10}},
      {"bytes */1000", std::nullopt},
      {"bytes=100-199/1000", std::nullopt},
      {"Bytes 100-199/1000", std::nullopt},
      {"bytes 100-199", std::nullopt},
      {"bytes x-199/1000", std::nullopt},
      {"bytes 18446744073709551616-1/2", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_content_range(text), expected) << text;
}

}  // namespace
}  // namespace ubo::updates
