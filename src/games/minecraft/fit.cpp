/*
 * Orders versions as lists of numbers and uses that order to tell whether a Minecraft version lies
 * in a declared range. judge_fit settles the loader first, then missing or unreadable input, and
 * only then the bounds, so a wrong loader is "no" even when the version is unknown.
 */
#include "games/minecraft/fit.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "games/minecraft/version_text.h"

namespace ubo::games::minecraft {

namespace {

std::uint64_t piece_number(std::string_view piece) {
  std::uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') break;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic wraps silently. With n =
    // 1844674407370955161 a digit 5 still fits, giving exactly UINT64_MAX, while a digit 6 makes
    // the piece 0.
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

std::vector<std::uint64_t> version_pieces(std::string_view text) {
  std::vector<std::uint64_t> pieces;
  // "1.21-rc1" becomes 1, 21, 0, since "rc1" has no leading digit; it therefore compares equal to
  // "1.21".
  for (auto piece : split_pieces(text, ".-+")) pieces.push_back(piece_number(piece));
  return pieces;
}

}  // namespace

int fit_rank(McFit fit) {
  switch (fit) {
    case McFit::yes:
      return 2;
    case McFit::unknown:
      return 1;
    case McFit::no:
      return 0;
  }
  return 0;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto pa = version_pieces(a);
  const auto pb = version_pieces(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::uint64_t x = i < pa.size() ? pa[i] : 0;
    const std::uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

McFit judge_fit(const std::optional<std::string>& loader,
                const std::optional<std::string>& mc_version,
                const std::optional<std::string>& needs) {
  if (!loader) return McFit::unknown;
  if (*loader != "neoforge") return McFit::no;
  if (!mc_version || !needs) return McFit::unknown;
  const std::string_view range = base::trim_unicode(*needs);
  // Also keeps front(), back() and the substr below valid, as size() - 2 would wrap for a shorter
  // text.
  if (range.size() < 2) return McFit::unknown;
  // A closing bracket followed by a comma means several ranges, as in "[1.20,1.21),[1.22,)".
  if (range.find("],") != std::string_view::npos || range.find("),") != std::string_view::npos)
    return McFit::unknown;
  const std::string_view version = *mc_version;
  const auto equal_to = [&](std::string_view v) {
    return compare_versions(version, v) == 0 ? McFit::yes : McFit::no;
  };
  const char open = range.front();
  const char close = range.back();
  if (open != '[' && open != '(') return equal_to(range);
  if (close != ']' && close != ')') return McFit::unknown;
  const std::string_view inner = range.substr(1, range.size() - 2);
  const std::size_t comma = inner.find(',');
  if (comma == std::string_view::npos) return equal_to(base::trim_unicode(inner));
  const std::string_view lower = base::trim_unicode(inner.substr(0, comma));
  const std::string_view upper = base::trim_unicode(inner.substr(comma + 1));
  const auto lower_order = compare_versions(version, lower);
  const auto upper_order = compare_versions(version, upper);
  // An empty bound is open and must be tested first, because comparing with "" acts like comparing
  // with 0. For "[1.21,1.22)", 1.21 passes through the "[" case, while 1.22 equals the upper bound
  // and fails on ")".
  const bool lower_holds = lower.empty() || lower_order > 0 || (lower_order == 0 && open == '[');
  const bool upper_holds = upper.empty() || upper_order < 0 || (upper_order == 0 && close == ']');
  return lower_holds && upper_holds ? McFit::yes : McFit::no;
}

}  // namespace ubo::games::minecraft
