// The Sims 3: detection of the user folder and of the deployed companion package (version,
// size, time, and whether Mods\Resource.cfg makes the game load it), the install of the
// shipped package into <user>\Mods\Packages with a default Resource.cfg and the version
// file beside it, and where a manual install takes the package from and puts it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "games/results.h"
#include "games/shipped_mods.h"

namespace ubo::games {

// The Resource.cfg that an install writes when the user folder has none (CRLF lines).
extern const std::string_view sims3_default_resource_cfg;

// The wildcard match of a Resource.cfg pattern piece, byte by byte: "?" takes one byte, "*"
// any run of bytes, and A to Z match a to z (no other folding).
bool glob_match(std::string_view pattern, std::string_view text);

// "no-packages" or "s3mo" when no PackedFile rule of the Resource.cfg bytes covers
// Packages/UboSims3.package, nothing when one does.
std::optional<std::string> sims3_cfg_load_check(std::string_view resource_cfg);

DetectResult sims3_detect(const std::optional<std::string>& override_dir);

// The shipped UboSims3.package, or "找不到随包分发的 UboSims3.package（resources/mods/sims3/）".
Result<Folder> locate_sims3_package(const ShippedMods& mods);

// The launcher log under "sims3", then the server log.
void log_sims3(const InstallLog& log, std::string_view message);

InstallResult sims3_install_mod(const ShippedMods& mods, const InstallLog& log,
                                const std::optional<std::string>& install_path,
                                const InstallFaults& faults = {});

struct ManualInstallInfo {
  std::string package;
  std::optional<std::string> packages_dir;  // null when no user folder is found
};
const json::Record<ManualInstallInfo>& json_record(const ManualInstallInfo*);

Result<ManualInstallInfo> sims3_manual_install(const ShippedMods& mods);

}  // namespace ubo::games
