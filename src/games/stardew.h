// Stardew Valley: the companion is two mod folders side by side in <game>\Mods, "UboMod" (the
// SMAPI mod) and "[CP] Ubo" (the content pack whose assets folder holds the skins). This
// module finds the game folder, reads the companion's state and the mods its manifests still
// need, moves the skins out of the folders of the companion's earlier releases, deploys the
// shipped folders whole (each built beside its place and exchanged with the installed one;
// the user's skins, told from the shipped ones by the pack's record of what it shipped, are
// kept across the replacement), and serves the sprite tools: game assets below Content and
// the editors' files in the Downloads folder.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_tree.h"
#include "base/json.h"
#include "base/result.h"
#include "games/results.h"
#include "games/shipped_mods.h"

namespace ubo::games {

// The companion's folders in <game>\Mods, in the order every walk over them takes.
inline constexpr std::string_view stardew_companion_folders[] = {"UboMod", "[CP] Ubo"};
// The companion's folders of earlier releases, migrated and deleted.
inline constexpr std::string_view stardew_legacy_folders[] = {"TamselMod", "TamselSV",
                                                              "[CP] Tamsel"};
// Where skins wait to be put back into the content pack.
inline constexpr std::string_view stardew_skin_holding_folder = "__ubo_assets_backup__";
// Beside Mods: where installs of earlier releases moved the companion folders they replaced;
// an install removes what one cut off there left.
inline constexpr std::string_view stardew_old_folder_root = ".ubo-mod-old";

// "Stardew Valley.exe" or "StardewValley.exe" is in the folder (any kind of entry).
bool stardew_exe_present(const Folder& folder);
// <game>\StardewModdingAPI.exe exists.
bool smapi_present(const Folder& game);

// The "Version" string of a manifest.json: leading U+FEFF characters dropped, then strict
// JSON (comment lines make it unreadable). None, silently, for anything else.
std::optional<std::string> read_smapi_manifest_version(const Folder& manifest);

// A manifest.json parsed after its leading U+FEFF characters and its whole-line "//"
// comments are dropped. None when it cannot be read; when it cannot be parsed, none after
// the line "[stardew] unreadable manifest {path}: {error}" on standard error.
std::optional<json::Value> read_smapi_manifest(const Folder& manifest);

// The text without the lines whose first non-white-space characters are "//"; lines are
// split at LF (a CR before it goes with the line end) and joined with LF, none after the last.
std::string strip_json_line_comments(std::string_view text);

struct KnownDependency {
  std::string name;
  std::optional<std::string> url;
};
// The name and mod-page address of a lower-cased identifier; others are named by themselves
// and have no address.
KnownDependency known_stardew_dependency(std::string_view unique_id);

// Adds the lower-cased "UniqueID" of every mod below `folder` to `ids`: a folder holding a
// manifest.json is a mod and is not descended; others are, down to depth 3 (so four folder
// levels below the folder first given with depth 0).
void collect_installed_unique_ids(const Folder& folder, int depth, std::set<std::string>& ids);

// The mods that the companion's manifests require ("ContentPackFor", "Dependencies" not
// marked "IsRequired": false) and that no mod below <game>\Mods provides, in order of first
// mention, identifiers lower-cased.
std::vector<MissingDep> collect_stardew_missing_deps(const Folder& game);

// Moves the skins of the legacy folders into the content pack's assets (or the holding
// folder when the pack is absent), keeping files already there, and deletes each legacy
// folder whose skins were copied. Never fails; `faults` is the tests' hook.
void migrate_legacy_stardew_mods(const Folder& game, const base::TreeFaults* faults = nullptr);

// The shipped mods/stardew, from the resource folder, else the development tree; else
// "找不到随包分发的 mod 源文件（resources/mods/stardew）".
Result<Folder> locate_stardew_mod_source(const ShippedMods& mods);

// The given folder when it exists (unchecked), else the Steam copy; migrates the legacy
// folders of the folder found.
DetectResult stardew_detect(const std::optional<std::string>& override_dir,
                            const base::TreeFaults* faults = nullptr);

// Deploys the shipped companion folders into the game's Mods, each whole; every failure is an
// answer. The new content pack holds .ubo-shipped.json, the size and SHA-256 of each skin it
// shipped below assets; the next install keeps of the skins there only the user's (those the
// record does not name or that differ from it), and all of them in a pack without a record.
InstallResult stardew_install_mod(const ShippedMods& mods,
                                  const std::optional<std::string>& install_path,
                                  const InstallFaults& faults = {});

// <game>\Mods\[CP] Ubo when it exists, and its assets when that is a folder, for the Steam
// copy of the game only; none otherwise.
std::optional<std::string> stardew_cp_path();
std::optional<std::string> stardew_get_skin_dir();

// The bytes of <game>\Content\<asset_path> ("xnb" added when the last name has no
// extension). The path is refused unless it stays below Content, before anything is read.
Result<std::vector<std::uint8_t>> stardew_read_asset(std::string_view asset_path,
                                                     const std::optional<std::string>& game_dir);

// The sprite editors' files in the Downloads folder (`downloads` as the framework answered):
// sprite_ext.json (the folder must exist) and character.png (the folder is made); the
// answer is the written file's path.
Result<std::string> stardew_save_sprite_ext(const Result<Folder>& downloads, std::string_view json);
Result<std::string> stardew_save_sprite_sheet(const Result<Folder>& downloads,
                                              const std::vector<std::uint8_t>& data);

}  // namespace ubo::games
