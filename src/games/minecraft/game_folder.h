// One Minecraft game folder: the official launcher's .minecraft in %APPDATA%, or a folder
// that the user names. What makes a folder a game folder, whether NeoForge is installed,
// which companion jar (ubomc-<version>.jar) a mods folder holds, where the shipped jar is and
// how it is put into a mods folder (one deployment at a time, through a temporary name); and
// the game page's detect and install on top of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "games/results.h"
#include "games/shipped_mods.h"

namespace ubo::games::minecraft {

using Folder = std::filesystem::path;

// <APPDATA>\.minecraft when APPDATA is set and that folder passes is_minecraft_dir.
std::optional<Folder> default_minecraft_dir();
// launcher_profiles.json exists (any kind) or versions is a folder.
bool is_minecraft_dir(const Folder& dir);
// The child .minecraft when that is a folder, else the folder itself.
Folder resolve_dot_minecraft(const Folder& dir);
// The parent when the last name is "mods" in any ASCII case and the parent is a folder.
Folder parent_if_mods_dir(const Folder& path);
// libraries\net\neoforged\neoforge is a folder, or an entry of versions has "neoforge" in its
// lower-cased name.
bool neoforge_present(const Folder& dir);

// The version text of a companion jar's file name: between "ubomc-" and ".jar" (both
// case-sensitive), for names of at least 10 bytes.
std::optional<std::string> jar_version_from_name(std::string_view name);
// The jar order key: pieces between "." as unsigned 32-bit numbers (one leading "+"
// allowed), 0 for any piece that is not one.
std::vector<std::uint32_t> jar_version_key(std::string_view version);
// The newest companion jar in a mods folder (names by jar_version_key, the first listed of
// equal keys), or none.
std::optional<Folder> scan_mod_jars(const Folder& mods_dir);

// The newest jar of <resource>\mods\minecraft when that folder exists, else of the
// development tree's resources\mods\minecraft; else "找不到随包分发的 mod
// jar（resources/mods/minecraft/ubomc-*.jar）".
Result<Folder> locate_minecraft_mod_jar(const ShippedMods& mods);

// Copies the jar into mods_dir as "<name>.ubo-tmp" (a new file: whatever an earlier run left
// at that name goes first, a folder there fails the copy), removes every companion jar there,
// then renames the copy to the jar's name: the deployed name, or the error text. Serialised
// with every other deployment, in this process and, through a claim of the mods folder, in
// other launchers. `faults` (tests) reach the temporary's creation, writing and the rename.
Result<std::string> deploy_mod_jar(const Folder& jar, const Folder& mods_dir,
                                   const base::FileFaults* faults = nullptr);

// As deploy_mod_jar, only when `wanted` says so of the companion jar that the mods folder
// holds (scan_mod_jars, looked at once the deployment holds the folder, so that no other
// deployment can change it between the look and the copy); none when it says no.
using JarWanted = std::function<bool(const std::optional<Folder>& installed)>;
Result<std::optional<std::string>> deploy_mod_jar_when(const Folder& jar, const Folder& mods_dir,
                                                       const JarWanted& wanted,
                                                       const base::FileFaults* faults = nullptr);

// logs and crash-reports of the game folder that a path (maybe its mods folder, maybe a root
// holding .minecraft) names; and those of the default folder.
std::pair<Folder, Folder> minecraft_log_dirs(std::string_view path);
std::optional<std::pair<Folder, Folder>> default_minecraft_log_dirs();

DetectResult minecraft_detect(const std::optional<std::string>& override_dir);

// Installs the shipped jar into the given folder (as given, after parent_if_mods_dir) or into
// the default folder with NeoForge, remembers the game folder in the instance store at
// `store` and makes its ubomc skin folder.
InstallResult minecraft_install_mod(const ShippedMods& mods,
                                    const std::optional<std::filesystem::path>& store,
                                    const std::optional<std::string>& install_path);

}  // namespace ubo::games::minecraft
