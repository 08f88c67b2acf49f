// Matching of scope patterns: file-system path patterns (with the "$APPDATA" and
// "$RESOURCE" variables) and URL wildcard patterns.
//
// Wildcards: "*" any run of characters, "?" one character, "[...]" one character of the
// class ("[!...]" or "[^...]" one outside it; "a-z" ranges; a "[" without its "]" is
// itself). In a path pattern none of them crosses a separator ("/" or "\"), letter case
// counts as the file system counts it (paths_fold_case), and "**" standing as a whole
// component matches any number of components. A URL pattern is matched against the whole
// text, letter case counting, and "*" crosses "/".
//
// Paths are matched in their resolved form: canonical, symbolic links followed, as far as
// they exist (so a link inside a scope folder that points outside leads outside), and the
// scope roots are resolved the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ubo::platform {

class PathResolver;

// Whether this system's file names are the same whatever the case of their letters A to Z.
// Here they are not ("APPEARANCE_BG" and "appearance_bg" are two folders), so a path
// pattern compares them as spelt; a Windows build, whose names ignore that case, sets true.
inline constexpr bool paths_fold_case = false;

// The folders that "$APPDATA" and "$RESOURCE" stand for, resolved; none when unknown.
struct ScopeRoots {
  std::optional<std::filesystem::path> app_data;
  std::optional<std::filesystem::path> resource;
};
ScopeRoots resolve_scope_roots(const PathResolver& paths);

// Whether `text` matches `pattern` as a whole; `fold_ascii` lets A-Z match a-z.
bool wildcard_match(std::string_view pattern, std::string_view text, bool fold_ascii);

// The form a path is matched in: canonical for the part that exists, the rest appended
// with "." and ".." folded; none when the file system cannot tell (a loop of links, a
// folder that cannot be searched).
std::optional<std::string> resolve_path(std::string_view path);

class PathPattern {
 public:
  // A leading "$APPDATA" or "$RESOURCE" component becomes the resolved folder, taken
  // literally; the rest is pattern. Fails when the variable's folder is unknown.
  static Result<PathPattern> parse(std::string_view pattern, const ScopeRoots& roots);

  // `path` (give it resolved) with every component literal; with `Below::children` also
  // its direct content, with `Below::all` everything beneath it.
  enum class Below { none, children, all };
  static PathPattern exact(std::string_view path, Below below = Below::none);

  // Matches an already resolved path (see resolve_path). A path with a "." or ".."
  // component matches nothing. `fold_case` lets A to Z match either case (the system's rule
  // unless a caller asks for the other one).
  bool matches(std::string_view resolved, bool fold_case = paths_fold_case) const;

 private:
  struct Part {
    enum class Kind { literal, wildcard, any_depth };
    Kind kind;
    std::string text;
  };
  bool absolute_ = false;
  std::vector<Part> parts_;
};

}  // namespace ubo::platform
