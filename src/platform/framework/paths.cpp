/*
 * Builds the launcher's own folders from the system's base folders, passing on the error when a
 * base folder is unknown.
 */
#include "platform/framework/paths.h"

#include "platform/folders/known_folders.h"
#include "platform/system/environment.h"

namespace ubo::platform {

Result<std::filesystem::path> PathResolver::app_data_dir() const {
  auto base = roaming_app_data_dir();
  if (!base) return base;
  return *base / identifier_;
}

Result<std::filesystem::path> PathResolver::app_local_data_dir() const {
  auto base = local_app_data_dir();
  if (!base) return base;
  return *base / identifier_;
}

Result<std::filesystem::path> PathResolver::resource_dir() const {
  // Set but empty counts as unset, so the executable's folder is used and not an empty path.
  if (auto v = env_var("UBO_RESOURCE_DIR"); v && !v->empty()) return std::filesystem::path(*v);
  return executable_dir();
}

Result<std::filesystem::path> PathResolver::download_dir() const {
  // Whatever the lookup lacks becomes the one error text.
  if (auto dir = downloads_dir()) return *dir;
  return Error{"unknown path"};
}

}  // namespace ubo::platform
