// The commands of game integration: the confirmed game folders, each game's detect and
// install (Minecraft's are in minecraft_rows), and the check of shipped files. All run
// synchronously on the main thread; the detects and installs never answer an error (their
// records say what went wrong).
#pragma once

#include "commands/dispatcher.h"
#include "games/shipped_mods.h"

namespace ubo::commands {

// Where this build takes the shipped mods from: the resource folder, and in development
// builds also the source tree. The rows of other areas that need the shipped mods (the
// skins' Minecraft discovery) take them from here.
games::ShippedMods launcher_shipped_mods(const platform::App& app);

void add_game_rows(CommandTable& table);

}  // namespace ubo::commands
