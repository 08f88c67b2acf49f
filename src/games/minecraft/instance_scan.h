// From candidate roots to the instance list: roots that name one folder are merged, each
// root is read as a MultiMC-family instance (mmc-pack.json), a CurseForge instance
// (minecraftinstance.json), a setup folder versions\<id> of a larger root, or a root in the
// official launcher's layout; a folder the user chose that shows none of these still gets
// one record; records of one game folder are merged, the better fit kept. The range the
// shipped jar needs is read once per scan.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "games/minecraft/records.h"
#include "games/shipped_mods.h"

namespace ubo::games::minecraft {

struct McRoot {
  Folder path;
  bool user_chosen = false;
};

std::optional<McInstance> read_multimc_instance(const Folder& dir,
                                                const std::optional<std::string>& needs);
std::optional<McInstance> read_curseforge_instance(const Folder& dir,
                                                   const std::optional<std::string>& needs);

// The range as a listing reports it: trimmed, and "[v]" as v.
std::optional<std::string> listed_needs(const std::optional<std::string>& range);

McInstanceList scan_minecraft_roots(const ShippedMods& mods, const std::vector<McRoot>& roots);

}  // namespace ubo::games::minecraft
