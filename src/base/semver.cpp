/*
 * Splits a version text at its punctuation and checks each piece, stopping at the first failure.
 * The build part is cut off first, then the pre-release part, and what remains must be three
 * dot-separated numbers. The inner functions return short reasons, to which parse_semver adds the
 * complete text.
 */
#include "base/semver.h"

#include <fmt/format.h>

#include <limits>

namespace ubo::base {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

Result<std::uint64_t> version_number(std::string_view part, std::string_view which) {
  if (part.empty()) return fail("missing {} version number", which);
  std::uint64_t value = 0;
  for (char c : part) {
    if (!is_digit(c)) return fail("invalid character `{}` in {} version number", c, which);
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned overflow would wrap unnoticed. At value
    // 1844674407370955161 a digit of 5 still fits, giving the 64-bit maximum, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return fail("{} version number is too large", which);
    value = value * 10 + digit;
  }
  // The size check lets a lone "0" through while "01" fails.
  if (part.size() > 1 && part[0] == '0') return fail("leading zero in {} version number", which);
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; pre-release numbers have no leading zero.
Status version_identifiers(std::string_view ids, std::string_view which, bool pre_release) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = ids.find('.', start);
    std::string_view id = ids.substr(start, dot == std::string_view::npos ? ids.npos : dot - start);
    if (id.empty()) return fail("empty {} identifier", which);
    bool numeric = true;
    for (char c : id) {
      if (!is_alpha(c) && !is_digit(c) && c != '-')
        return fail("invalid character `{}` in {} identifier", c, which);
      numeric = numeric && is_digit(c);
    }
    if (pre_release && numeric && id.size() > 1 && id[0] == '0')
      return fail("leading zero in {} identifier", which);
    if (dot == std::string_view::npos) return {};
    // After a trailing dot, start equals ids.size(), so the next pass finds an empty identifier
    // and fails.
    start = dot + 1;
  }
}

Result<SemVer> semver_parts(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part goes first because it may contain hyphens: in 1.2.3+a-b, looking for '-' first
  // would cut inside the build.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    UBO_TRY(version_identifiers(v.build, "build", false));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    UBO_TRY(version_identifiers(v.pre, "pre-release", true));
    rest = rest.substr(0, dash);
  }
  auto first = rest.find('.');
  auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (second == std::string_view::npos || rest.find('.', second + 1) != std::string_view::npos)
    return fail("expected MAJOR.MINOR.PATCH");
  UBO_ASSIGN_OR_RETURN(auto major, version_number(rest.substr(0, first), "major"));
  UBO_ASSIGN_OR_RETURN(auto minor,
                       version_number(rest.substr(first + 1, second - first - 1), "minor"));
  UBO_ASSIGN_OR_RETURN(auto patch, version_number(rest.substr(second + 1), "patch"));
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  return v;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto v = semver_parts(text);
  if (!v) return fail("invalid version `{}`: {}", text, v.error());
  return v;
}

}  // namespace ubo::base
