// Terraria played through tModLoader. Two folders matter: the game folder (Terraria.exe),
// which is only tested for and read for assets, and the tModLoader folder in a Documents
// folder (My Games\Terraria\tModLoader), which holds the deployed UboTR.tmod, its version
// marker, tModLoader's list of enabled mods and the companion's skin folder UBO. This module
// finds both, reads the companion's state, deploys and enables the shipped mod, opens the
// skin folder, and serves the sprite tools (assets below Content, a sheet in Downloads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "games/results.h"
#include "games/shipped_mods.h"
#include "platform/framework/plugins/opener.h"

namespace ubo::games {

// <documents>\My Games\Terraria\tModLoader for the first Documents candidate that has it.
std::optional<Folder> find_tmodloader_dir();

// <tModLoader in a Steam library>\tModLoader-Logs when it is a folder.
std::optional<Folder> find_tmodloader_logs_dir();

// The shipped UboTR.tmod (resource folder, then the development tree), else
// "找不到随包分发的 UboTR.tmod（resources/mods/terraria/）".
Result<Folder> locate_terraria_mod_source(const ShippedMods& mods);

// The value of the first trimmed line that begins with "version" and holds "=": what follows
// the first "=", trimmed, double quotes at both ends dropped; lines whose value is empty are
// passed over. None when no line gives one.
std::optional<std::string> tmod_build_version(std::string_view build_txt);

// tmod_build_version of the build.txt beside the mod file, when it is readable UTF-8.
std::optional<std::string> read_tmod_build_version(const Folder& tmod);

// What becomes of tModLoader's enabled.json (`current`: its bytes, none when there is no
// file): none when it lists "UboTR" already (the file stays as it is), else the new file's
// text with "UboTR" after the names it lists. An error when the file is not a JSON array of
// texts: the user's list is never replaced then.
Result<std::optional<std::string>> enabled_json_with_companion(
    const std::optional<std::string>& current);

// The given folder when it exists (unchecked), else the Steam copy; the mod's members come
// from the tModLoader folder whatever the game folder.
DetectResult terraria_detect(const std::optional<std::string>& override_dir);

// Deploys and enables the shipped mod; every failure is an answer. Each file it writes is
// replaced whole.
InstallResult terraria_install_mod(const ShippedMods& mods,
                                   const std::optional<std::string>& install_path,
                                   const InstallFaults& faults = {});

// The bytes of <game>\Content\<asset_path> ("xnb" added when the last name has no
// extension); the given game folder is used untested, else the Steam copy.
Result<std::vector<std::uint8_t>> terraria_read_asset(std::string_view asset_path,
                                                      const std::optional<std::string>& game_dir);

// Makes <tml>\UBO and asks the desktop to show it ("xdg-open"); its path, or none when there
// is no tModLoader folder or the folder cannot be made. Failures go to standard error.
std::optional<std::string> terraria_open_skin_dir(const platform::OpenLauncher& open);

// Writes the sheet to <Downloads>\UBO-Terraria\companion.png; the file's path.
Result<std::string> terraria_save_sprite_sheet(const Result<Folder>& downloads,
                                               const std::vector<std::uint8_t>& data);

}  // namespace ubo::games
