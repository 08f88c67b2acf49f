// Where the companion mods that the launcher ships are found: the resource folder's
// mods/<id> first, then, in development builds only, folders below the source tree fixed
// when the program was built; and where an install's log lines go.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/log.h"
#include "games/steam.h"
#include "platform/framework/app.h"

namespace ubo::games {

struct ShippedMods {
  std::optional<Folder> resource_dir;     // none when it cannot be resolved
  std::optional<Folder> development_dir;  // development builds only
};

// The resource folder of the app, with the development folder given.
ShippedMods shipped_mods(const platform::App& app, std::optional<Folder> development_dir);

// <resource>\mods\<id> when it passes `test`, else the first of `development_locations`
// (Windows-form paths relative to the development folder) that does.
std::optional<Folder> locate_shipped_mod(const ShippedMods& mods, std::string_view id,
                                         std::span<const std::string_view> development_locations,
                                         const FolderTest& test);

// The launcher log, then the server log's system line.
struct InstallLog {
  base::LogWriter launcher;
  std::function<void(std::string_view)> server;

  void write(std::string_view tag, std::string_view message) const;
};

InstallLog install_log(platform::App& app);

}  // namespace ubo::games
