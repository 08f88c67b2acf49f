// The commands of game integration: the confirmed game folders, each game's detect and
// install (Minecraft's are in minecraft_rows), and the check of shipped files. The detects run
// on the main thread; the installs and the check read the shipped files through the resource
// folder's door, which may wait, so they are tasks. The detects and installs never answer an
// error (their records say what went wrong).
#pragma once

#include "commands/dispatcher.h"
#include "games/results.h"
#include "games/shipped_mods.h"

namespace ubo::commands {

// Where this build takes the shipped mods from: the resource folder, through its door
// (updates::enter_resource_folder: it waits, and the mods hold the folder for reading while
// they live), and in development builds also the source tree. The rows of other areas that
// need the shipped mods (the skins' Minecraft discovery, the join packs) take them from here.
// The door's refusal.
Result<games::ShippedMods> launcher_shipped_mods(platform::App& app);

// An install with the shipped mods: the door's refusal as a copyFailed result, since an
// install never answers an error.
template <class Install>
games::InstallResult install_with_shipped_mods(platform::App& app, Install install) {
  auto mods = launcher_shipped_mods(app);
  if (!mods) return games::InstallResult::copy_failed(mods.error());
  return install(*mods);
}

void add_game_rows(CommandTable& table);

}  // namespace ubo::commands
