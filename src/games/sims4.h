// The Sims 4: detection of the user folder and of the deployed companion mod (version, size,
// time, and whether Options.ini switches mods or script mods off), and the install of the
// two shipped mod files into <user>\Mods\UboSims4 with a default Resource.cfg and the
// version marker beside them. The mod folder is replaced whole, so the script and the
// package in it are always of one version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "games/results.h"
#include "games/shipped_mods.h"

namespace ubo::games {

// The Resource.cfg that an install writes when the user folder has none.
extern const std::string_view sims4_default_resource_cfg;

// UboSims4.ts4script and UboSims4.package are both regular files in the folder.
bool has_sims4_mod_files(const Folder& dir);

// "mods-off", "script-mods-off" or nothing, from the text of Options.ini.
std::optional<std::string> sims4_load_check(std::string_view options_ini);

DetectResult sims4_detect(const std::optional<std::string>& override_dir);

InstallResult sims4_install_mod(const ShippedMods& mods, const InstallLog& log,
                                const std::optional<std::string>& install_path,
                                const InstallFaults& faults = {});

}  // namespace ubo::games
