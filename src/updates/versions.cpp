/*
 * Reads version texts, build times and Content-Range headers, and answers whether a content
 * manifest suits the running launcher. Decimals outside parse_semver go through one strict reader,
 * from which parse_version builds the Version that the gates compare. Unreadable input gives no
 * value instead of zero, and each gate decides what that means: the launcher check fails on it,
 * while the two "is it older" questions answer false.
 */
#include "updates/versions.h"

#include "base/semver.h"
#include "base/text.h"
#include "base/time.h"
#include "updates/build_manifest.h"
#include "updates/content_manifest.h"

namespace ubo::updates {

namespace {

// An unsigned 64-bit decimal with one optional leading "+": nothing else, no overflow.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 still fits and gives UINT64_MAX, while a
    // 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The running version's three numbers: it is a semantic version that may carry suffixes.
std::optional<Version> running_numbers(std::string_view running) {
  if (auto semver = base::parse_semver(running))
    return Version{semver->major, semver->minor, semver->patch};
  return parse_version(running);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = base::trim_unicode(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::uint64_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    const std::size_t end = text.find('.');
    auto number = read_unsigned(text.substr(0, end));
    if (!number) return std::nullopt;
    parts[i] = *number;
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
  }
  return Version{parts[0], parts[1], parts[2]};
}

Status check_min_launcher_version(std::string_view running_version,
                                  const ContentManifest& manifest) {
  const auto needed = parse_version(manifest.min_launcher_version);
  if (!needed) return fail("bad minLauncherVersion: {}", manifest.min_launcher_version);
  const auto running = running_numbers(running_version);
  // An unreadable running version fails with the same text as one that is too low; an equal
  // version passes.
  if (!running || *running < *needed) {
    return fail("launcher {} too old for content {}; need >= {}", running_version, manifest.version,
                manifest.min_launcher_version);
  }
  return {};
}

bool predates_build(const ContentManifest& manifest) {
  return predates_build(manifest, build_time_utc());
}

bool predates_build(const ContentManifest& manifest,
                    const std::optional<std::string>& built_at_utc) {
  if (!built_at_utc) return false;
  // pubDate stands in when sourceBuiltAt is absent, not when it is present but unreadable: that
  // gives false.
  const std::string& stamp =
      manifest.source_built_at ? *manifest.source_built_at : manifest.pub_date;
  const auto built = base::parse_rfc3339(*built_at_utc);
  const auto made = base::parse_rfc3339(stamp);
  return built && made && *made < *built;
}

bool older_than_installed(std::string_view manifest_version, std::string_view installed_version) {
  const auto offered = parse_version(manifest_version);
  const auto installed = parse_version(installed_version);
  return offered && installed && *offered < *installed;
}

std::optional<ContentRange> parse_content_range(std::string_view header) {
  header = base::trim_unicode(header);
  constexpr std::string_view prefix = "bytes ";
  if (header.substr(0, prefix.size()) != prefix) return std::nullopt;
  header.remove_prefix(prefix.size());
  const std::size_t slash = header.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = header.substr(0, slash);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = read_unsigned(base::trim_unicode(range.substr(0, dash)));
  if (!start) return std::nullopt;
  return ContentRange{*start, read_unsigned(base::trim_unicode(header.substr(slash + 1)))};
}

}  // namespace ubo::updates
