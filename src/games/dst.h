// Don't Starve Together: the companion is the folder UboDST that the game loads from
// <game>\mods. This module finds the game folder, reads the deployed folder's version (from
// its modinfo.lua), total size and newest file time, and replaces it with the shipped copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/file_tree.h"
#include "base/result.h"
#include "games/results.h"
#include "games/shipped_mods.h"

namespace ubo::games {

// The text between the first two double quotes of the first line that, trimmed, begins
// with "version"; none when that line has fewer than two, or no line begins so. Single
// quotes, long strings and comments mean nothing here.
std::optional<std::string> dst_modinfo_version(std::string_view modinfo_lua);

// The version of a modinfo.lua that is a readable UTF-8 file, else none.
std::optional<std::string> read_dst_mod_version(const Folder& modinfo);

// The shipped folder that holds UboDST: the resource folder's mods/dst, else the development
// tree's; else "找不到随包分发的 mod 源文件（resources/mods/dst）".
Result<Folder> locate_dst_mod_source(const ShippedMods& mods);

// The given folder when it exists (unchecked), else the Steam copy.
DetectResult dst_detect(const std::optional<std::string>& override_dir);

// Replaces <game>\mods\UboDST (a folder only) with the shipped one, whole: the copy is made
// beside it and exchanged with it in one step, so the old folder stays until the new one is
// complete; every failure is an answer.
InstallResult dst_install_mod(const ShippedMods& mods,
                              const std::optional<std::string>& install_path,
                              const InstallFaults& faults = {});

}  // namespace ubo::games
