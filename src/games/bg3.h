// Baldur's Gate 3: the companion is the package UboBG3.pak in the game's per-user data folder
// (the folder with PlayerProfiles\Public\modsettings.lsx, not the install folder), entered
// into that mod list by one inserted node. This module finds the folder, reads whether the
// mod is deployed and listed, deploys and enables it (refused while the game runs), records
// the shipped version beside it, tells whether the Script Extender it needs is there, and
// sums the installation up for the diagnostics.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "games/results.h"
#include "games/shipped_mods.h"
#include "platform/process/process_list.h"

namespace ubo::games {

// The companion's entry in the mod list is known by this text alone.
inline constexpr std::string_view bg3_mod_uuid = "6b0a3c1e-4f52-4d8a-9a57-2e1c7d5b9f10";
// Where the Script Extender's latest release is offered.
inline constexpr std::string_view bg3_script_extender_url =
    "https://github.com/Norbyte/bg3se/releases/latest";

// <user>\PlayerProfiles\Public\modsettings.lsx.
Folder modsettings_path(const Folder& user_dir);

// %LOCALAPPDATA%\Larian Studios\Baldur's Gate 3 when its mod list is a file (LOCALAPPDATA
// read as it is set, none when it is not).
std::optional<Folder> bg3_user_dir();
// The given folder, its parent or its grandparent, the first whose mod list is a file.
std::optional<Folder> bg3_user_dir_from_override(const Folder& given);

// The mod list is readable UTF-8 and holds the companion's UUID outside its XML comments.
bool modsettings_lists_mod(const Folder& user_dir);

// bin\DWrite.dll in the Steam copy of the game, or the folder %LOCALAPPDATA%\BG3ScriptExtender.
bool script_extender_present();
// Empty when the Script Extender is present, else its entry.
std::vector<MissingDep> bg3_missing_deps();

// The mod list's text with the companion's entry as the last module of the Mods list, line
// ends as the file has them; none when the UUID is in it already (nothing to write). An
// error, the text the install answers, when the Mods list cannot be found or holds no module.
// What stands inside XML comments counts for none of this: a commented-out module is no
// module, and a commented-out entry of the companion lists nothing.
Result<std::optional<std::string>> modsettings_with_mod(std::string_view text);

// The companion's log files that exist and the line "pak={} listed={} version={} se={}";
// none when neither the package nor a log file is there.
struct Bg3LogFacts {
  std::vector<Folder> files;
  std::string facts;
};
std::optional<Bg3LogFacts> bg3_log_facts(const Folder& user_dir);

// The given folder (or a parent) first, then the default one.
DetectResult bg3_detect(const std::optional<std::string>& override_dir);

// Deploys and enables the shipped package; every failure is an answer. `list_processes`
// is the running check's snapshot. Each file it writes is replaced whole.
InstallResult bg3_install_mod(
    const ShippedMods& mods, const InstallLog& log, const std::optional<std::string>& install_path,
    const platform::ProcessLister& list_processes = platform::list_processes,
    const InstallFaults& faults = {});

}  // namespace ubo::games
