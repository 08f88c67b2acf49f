#include "games/shipped_mods.h"

#include <string>

#include "base/fs.h"
#include "services/core_service.h"

namespace ubo::games {

ShippedMods shipped_mods(const platform::App& app, std::optional<Folder> development_dir) {
  ShippedMods mods;
  if (auto dir = app.path().resource_dir()) mods.resource_dir = *dir;
  mods.development_dir = std::move(development_dir);
  return mods;
}

std::optional<Folder> locate_shipped_mod(const ShippedMods& mods, std::string_view id,
                                         std::span<const std::string_view> development_locations,
                                         const FolderTest& test) {
  if (mods.resource_dir) {
    Folder shipped = *mods.resource_dir / "mods" / std::string(id);
    if (test(shipped)) return shipped;
  }
  if (mods.development_dir) {
    for (auto location : development_locations) {
      Folder candidate = base::join_windows_path(*mods.development_dir, location);
      if (test(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

void InstallLog::write(std::string_view tag, std::string_view message) const {
  if (launcher) launcher(tag, message);
  if (server) server(message);
}

InstallLog install_log(platform::App& app) {
  return InstallLog{base::write_launcher_log,
                    [&app](std::string_view text) { services::note_server_log(app, text); }};
}

}  // namespace ubo::games
