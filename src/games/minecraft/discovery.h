// Every Minecraft instance on the machine: the roots (the default folder, the folder saved
// for Minecraft, the folders installs remembered, the other launchers' folders and the folder
// walk), scanned into one list. A full discovery walks the disks afresh; a quick one reuses
// the last walk.
#pragma once

#include <string>
#include <vector>

#include "games/minecraft/instance_scan.h"
#include "games/shipped_mods.h"
#include "platform/framework/app_context.h"

namespace ubo::games::minecraft {

std::vector<McRoot> collect_minecraft_roots(const platform::AppContext& app, bool full);

std::vector<McInstance> discover_minecraft_instances(const platform::AppContext& app,
                                                     const ShippedMods& mods, bool full);

// The answers of the listing commands: everything (a full discovery), or one folder that the
// user named.
McInstanceList minecraft_instances(const platform::AppContext& app, const ShippedMods& mods);
McInstanceList minecraft_instances_at(const ShippedMods& mods, const std::string& path);

}  // namespace ubo::games::minecraft
