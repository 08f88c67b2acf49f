// Where the launcher keeps things: the app data directory (roaming app data joined with
// the identifier), the resource folder (the executable's folder unless UBO_RESOURCE_DIR
// is set) and the temporary folder; and the system's folders that these come from.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace ubo::platform {

// Roaming app data: $APPDATA, else $XDG_DATA_HOME, else ~/.local/share; "unknown path"
// when none of them is set.
Result<std::filesystem::path> roaming_app_data_dir();
Result<std::filesystem::path> local_app_data_dir();
std::filesystem::path temp_dir();
// The user's home folder: $HOME; "unknown path" when it is not set.
Result<std::filesystem::path> home_dir();
std::filesystem::path executable_dir();

class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

  // Computed only; the folder is not created.
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> app_local_data_dir() const;
  Result<std::filesystem::path> resource_dir() const;
  std::filesystem::path temp_dir() const { return platform::temp_dir(); }
  // The user's Downloads folder (known_folders.h), not created; "unknown path" when the
  // system has none.
  Result<std::filesystem::path> download_dir() const;
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

}  // namespace ubo::platform
