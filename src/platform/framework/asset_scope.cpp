/*
 * Decides which files may be served by testing a path's resolved form against denied patterns,
 * then allowed ones. Run-time additions extend the allowed list alone, under the mutex that
 * readers also take.
 */
#include "platform/framework/asset_scope.h"

namespace ubo::platform {

namespace {

// The patterns that convert; `failed` tells whether any did not.
std::vector<PathPattern> parse_all(const std::vector<std::string>& patterns,
                                   const ScopeRoots& roots, bool* failed = nullptr) {
  std::vector<PathPattern> out;
  for (const auto& p : patterns) {
    auto parsed = PathPattern::parse(p, roots);
    if (parsed)
      out.push_back(std::move(*parsed));
    else if (failed)
      *failed = true;
  }
  return out;
}

}  // namespace

AssetScope::AssetScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                       const ScopeRoots& roots)
    : allow_(parse_all(allow, roots)) {
  // Parsed in the body because deny_all_ is declared after deny_: in the initializer list, its
  // default would overwrite the flag just set.
  deny_ = parse_all(deny, roots, &deny_all_);
}

void AssetScope::allow_file(const std::filesystem::path& file) {
  add(file, PathPattern::Below::none);
}

void AssetScope::allow_directory(const std::filesystem::path& dir, bool recursive) {
  // One pattern covers the folder itself, the next what lies below it.
  add(dir, PathPattern::Below::none);
  add(dir, recursive ? PathPattern::Below::all : PathPattern::Below::children);
}

void AssetScope::add(const std::filesystem::path& path, PathPattern::Below below) {
  auto resolved = resolve_path(path.string());
  // A path that does not resolve adds nothing and reports nothing.
  if (!resolved) return;
  auto pattern = PathPattern::exact(*resolved, below);
  std::lock_guard lock(mutex_);
  allow_.push_back(std::move(pattern));
}

bool AssetScope::is_allowed(const std::filesystem::path& path) const {
  auto resolved = resolve_path(path.string());
  if (!resolved || deny_all_) return false;
  std::lock_guard lock(mutex_);
  for (const auto& d : deny_)
    if (d.matches(*resolved)) return false;
  for (const auto& a : allow_)
    if (a.matches(*resolved)) return true;
  return false;
}

}  // namespace ubo::platform
