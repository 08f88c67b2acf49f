/*
 * Matches paths against scope patterns, component by component. `resolve_scope_roots` finds the
 * folders behind the two variables, `PathPattern::parse` and `PathPattern::exact` turn text into
 * components, and `matches` compares them with a path, using `wildcard_match` for those with
 * wildcards. `matches` follows no links itself, so a path has to go through `resolve_path` first.
 */
#include "platform/framework/scope_match.h"

#include <cstdint>
#include <system_error>

#include "platform/framework/paths.h"

namespace ubo::platform {

namespace {

namespace fs = std::filesystem;

// Code points of a UTF-8 text; an ill-formed byte becomes a value above U+10FFFF of its
// own, so it matches only the same byte.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and 0 marks a byte that cannot start a character. For C3 A9
    // the length is 2, `cp` starts as 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Checked before the loop, so a sequence cut off by the end of the text is not read past it.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are ill-formed too.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // `least` is indexed by length. C0 AF would decode to 0x2F, a "/", but two bytes must give at
    // least 0x80, so it is refused.
    if (ok && (cp < least[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
    if (!ok) {
      // Only one byte is used up, and decoding starts again at the next. The byte FF becomes
      // 0x1100FF.
      out.push_back(0x110000 + b);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Folds ASCII letters only; other letters match in their own case alone.
char32_t fold(char32_t c, bool on) { return on && c >= U'A' && c <= U'Z' ? c + 32 : c; }
char32_t upper(char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; }

// The class that starts at p[i] == '['; sets `end` past its "]" and `hit`. False when the
// class has no "]", which makes the "[" an ordinary character.
bool match_class(const std::u32string& p, std::size_t i, char32_t c, bool fold_ascii,
                 std::size_t& end, bool& hit) {
  std::size_t j = i + 1;
  bool negate = j < p.size() && (p[j] == U'!' || p[j] == U'^');
  if (negate) ++j;
  // A "]" in first place is a member, not the end, so "[]a]" holds "]" and "a".
  std::size_t first = j;
  bool found = false;
  for (; j < p.size(); ++j) {
    if (p[j] == U']' && j > first) {
      end = j + 1;
      // For "[!a]" against "b", `found` is false and `negate` true, which makes a hit.
      hit = found != negate;
      return true;
    }
    char32_t lo = p[j], hi = p[j];
    // A "-" right before the closing "]" is an ordinary member: "[a-]" holds "a" and "-".
    if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
      hi = p[j + 2];
      j += 2;
    }
    auto in = [&](char32_t x) { return x >= lo && x <= hi; };
    // The ends of a range are not folded, so the character is tried in both cases instead: with
    // folding, "q" is in "[A-Z]".
    if (in(c) || (fold_ascii && (in(fold(c, true)) || in(upper(c))))) found = true;
  }
  return false;
}

// Whether one pattern element at p[i] matches c; sets `next` to the element after it.
bool match_one(const std::u32string& p, std::size_t i, char32_t c, bool fold_ascii,
               std::size_t& next) {
  if (p[i] == U'?') {
    next = i + 1;
    return true;
  }
  if (p[i] == U'[') {
    bool hit = false;
    // An unclosed class falls through, and the "[" is compared as itself.
    if (match_class(p, i, c, fold_ascii, next, hit)) return hit;
  }
  next = i + 1;
  return fold(p[i], fold_ascii) == fold(c, fold_ascii);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The parts are views into the text that was split, which must outlive them.
struct Split {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

// Components over both separators; empty ones (doubled or trailing separators) go.
Split split(std::string_view path) {
  Split out;
  out.absolute = !path.empty() && is_separator(path.front());
  std::size_t start = 0;
  // Runs one step past the end so that the last component is added too: "/a//b/" gives "a" and
  // "b".
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) out.parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool equal(std::string_view a, std::string_view b, bool fold_case) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(static_cast<unsigned char>(a[i]), fold_case) !=
        fold(static_cast<unsigned char>(b[i]), fold_case))
      return false;
  return true;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text, bool fold_ascii) {
  const std::u32string p = code_points(pattern);
  const std::u32string t = code_points(text);
  // Every element but "*" takes exactly one character, so going back to the last "*"
  // and letting it take one more character finds a match whenever there is one.
  std::size_t pi = 0, ti = 0;
  // `star` is the element after the last "*", `star_t` the character where its text ends. With
  // "a*c" and "abcc", the first "c" matches too early and leaves a character over, so the "*"
  // takes it as well and the second "c" ends the match.
  std::size_t star = std::u32string::npos, star_t = 0;
  while (ti < t.size()) {
    std::size_t next = 0;
    if (pi < p.size() && p[pi] == U'*') {
      star = ++pi;
      star_t = ti;
    } else if (pi < p.size() && match_one(p, pi, t[ti], fold_ascii, next)) {
      pi = next;
      ++ti;
    } else if (star != std::u32string::npos) {
      pi = star;
      ti = ++star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

std::optional<std::string> resolve_path(std::string_view path) {
  std::error_code ec;
  // Resolves links in the part of the path that exists and normalizes the rest, so a file yet to
  // be created has a resolved path too.
  fs::path resolved = fs::weakly_canonical(fs::path(std::string(path)), ec);
  if (ec) return std::nullopt;
  return resolved.string();
}

// The roots are resolved in the same way as the paths, so a root reached through a link still
// equals the start of a resolved path below it.
ScopeRoots resolve_scope_roots(const PathResolver& paths) {
  auto resolved = [](const Result<fs::path>& dir) -> std::optional<fs::path> {
    if (!dir) return std::nullopt;
    auto r = resolve_path(dir->string());
    if (!r) return std::nullopt;
    return fs::path(*r);
  };
  return {resolved(paths.app_data_dir()), resolved(paths.resource_dir())};
}

Result<PathPattern> PathPattern::parse(std::string_view pattern, const ScopeRoots& roots) {
  Split s = split(pattern);
  PathPattern out;
  out.absolute_ = s.absolute;
  std::size_t first = 0;
  // A variable counts only as the whole first component; elsewhere it is ordinary pattern text.
  if (!s.absolute && !s.parts.empty() && (s.parts[0] == "$APPDATA" || s.parts[0] == "$RESOURCE")) {
    const auto& root = s.parts[0] == "$APPDATA" ? roots.app_data : roots.resource;
    if (!root) return fail("the folder of {} is unknown", s.parts[0]);
    // Makes the root's components literal, so a "[" or "*" in a folder's name is no wildcard. It
    // also takes over whether the root is absolute.
    out = exact(root->string());
    first = 1;
  }
  for (std::size_t i = first; i < s.parts.size(); ++i) {
    // "**" spans folders only as a whole component; in "a**" the stars stay within one name.
    auto kind = s.parts[i] == "**" ? Part::Kind::any_depth : Part::Kind::wildcard;
    out.parts_.push_back({kind, std::string(s.parts[i])});
  }
  return out;
}

// With "/data", `Below::children` matches "/data/a" but not "/data" or "/data/a/b", while
// `Below::all` matches all three, as "**" may take no component at all.
PathPattern PathPattern::exact(std::string_view path, Below below) {
  Split s = split(path);
  PathPattern out;
  out.absolute_ = s.absolute;
  for (auto part : s.parts) out.parts_.push_back({Part::Kind::literal, std::string(part)});
  if (below == Below::children) out.parts_.push_back({Part::Kind::wildcard, "*"});
  if (below == Below::all) out.parts_.push_back({Part::Kind::any_depth, "**"});
  return out;
}

bool PathPattern::matches(std::string_view resolved, bool fold_case) const {
  Split s = split(resolved);
  if (s.absolute != absolute_) return false;
  for (auto part : s.parts)
    if (part == "." || part == "..") return false;
  auto one = [fold_case](const Part& p, std::string_view c) {
    return p.kind == Part::Kind::literal ? equal(p.text, c, fold_case)
                                         : wildcard_match(p.text, c, fold_case);
  };
  // The same walk as wildcard_match, over components, with "**" in the place of "*".
  std::size_t pi = 0, ci = 0;
  // One past the size means that no "**" was met yet; the size itself is a valid value, reached
  // when "**" is the last part.
  std::size_t star = parts_.size() + 1, star_c = 0;
  while (ci < s.parts.size()) {
    if (pi < parts_.size() && parts_[pi].kind == Part::Kind::any_depth) {
      star = ++pi;
      star_c = ci;
    } else if (pi < parts_.size() && one(parts_[pi], s.parts[ci])) {
      ++pi;
      ++ci;
    } else if (star <= parts_.size()) {
      pi = star;
      ci = ++star_c;
    } else {
      return false;
    }
  }
  while (pi < parts_.size() && parts_[pi].kind == Part::Kind::any_depth) ++pi;
  return pi == parts_.size();
}

}  // namespace ubo::platform
