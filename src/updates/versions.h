// Version texts and the two version gates of a content manifest (the lowest launcher version
// it demands, and whether it is older than the running program's build), and the Content-Range
// header of a resumed download.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ubo::updates {

struct ContentManifest;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// White space trimmed at both ends, every leading lower-case "v" dropped, then the first
// three "."-separated pieces as unsigned 64-bit decimals (one leading "+" allowed); later
// pieces are not read. Anything else: none.
std::optional<Version> parse_version(std::string_view text);

// Fails with "bad minLauncherVersion: {}" when the manifest's demand is no version, and with
// "launcher {} too old for content {}; need >= {}" when the running version's three numbers
// are lower. A pre-release or build suffix of the running version plays no part.
Status check_min_launcher_version(std::string_view running_version,
                                  const ContentManifest& manifest);

// Whether the manifest's sourceBuiltAt (else its pubDate) is strictly earlier than the build
// time; false whenever either is missing or not RFC 3339. The first form uses the build
// manifest of the program, the second is the seam that names the build time.
bool predates_build(const ContentManifest& manifest);
bool predates_build(const ContentManifest& manifest,
                    const std::optional<std::string>& built_at_utc);

// Whether a channel's manifest version is lower than the version its receipt says is
// installed, in parse_version's order: a genuine older signed manifest replayed by the
// channel. False when either text is no version.
bool older_than_installed(std::string_view manifest_version, std::string_view installed_version);

struct ContentRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const ContentRange&) const = default;
};

// "bytes START-END/TOTAL" (trimmed, lower-case "bytes" and one space): the start, and the
// total when it is a number ("*" gives none). The end is not read.
std::optional<ContentRange> parse_content_range(std::string_view header);

}  // namespace ubo::updates
