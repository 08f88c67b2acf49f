// The files that the asset protocol ("asset.localhost") may serve to the pages: the allowed
// path patterns of the configuration, less the denied ones, plus what the user hands the
// launcher at run time (files picked in a dialog or dropped onto a window). The additions
// last until exit. Safe to use from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/framework/scope_match.h"

namespace ubo::platform {

class AssetScope {
 public:
  // Patterns as the configuration writes them ("$APPDATA/appearance_bg/*"). An allowed
  // pattern whose folder is unknown allows nothing; a denied one denies everything.
  AssetScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
             const ScopeRoots& roots);

  // A file chosen in the open or save dialog, or dropped onto a window.
  void allow_file(const std::filesystem::path& file);
  // A folder chosen in the folder dialog, with everything beneath it (`recursive`), or a
  // dropped folder with its direct content.
  void allow_directory(const std::filesystem::path& dir, bool recursive);

  // Whether the asset protocol may serve this path: matched in its resolved form, so a
  // link that leads out of an allowed folder is refused. Denied patterns win.
  bool is_allowed(const std::filesystem::path& path) const;

 private:
  void add(const std::filesystem::path& path, PathPattern::Below below);

  mutable std::mutex mutex_;
  std::vector<PathPattern> allow_;
  std::vector<PathPattern> deny_;
  bool deny_all_ = false;
};

}  // namespace ubo::platform
