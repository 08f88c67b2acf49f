// The companion sync: every discovered instance that carries the companion jar and can run it
// gets the shipped jar when that one is newer (never an older one), the persona's skin as
// ubomc\companion.png and every friend look as ubomc\friends\<appearance id>.png; the skins of
// friends that are gone are removed. One report per instance says what happened there. Syncs
// run one after another; a skin is written through a temporary and a rename, so neither a
// concurrent sync of another launcher nor an end of the process half way leaves a
// half-written file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/minecraft/records.h"
#include "games/shipped_mods.h"
#include "looks_base/friend_look_files.h"
#include "platform/framework/app_context.h"

namespace ubo::base {
struct FileFaults;
}

namespace ubo::games::minecraft {

// The prefix of the temporaries through which skins are written into an instance's ubomc
// folder (".ubo-skin.XXXXXXXX.tmp"); the next sync removes those that an earlier end of the
// launcher left.
inline constexpr std::string_view skin_temp_prefix = ".ubo-skin.";

// The instances whose companion jar version is known and whose fit is not "no", in order.
std::vector<McInstance> syncable_instances(std::vector<McInstance> instances);

// Whether the shipped jar replaces the installed one: by their file names' versions
// (compare_versions), and for equal versions when the installed jar's modification time (in
// whole seconds) is strictly earlier than the shipped one's. Never when a name has no
// version or a time cannot be read.
bool shipped_jar_replaces(const Folder& shipped, const Folder& installed);

// Makes the target's folder and copies the source over the target: one more in report.skins,
// or "{target}: {system error}" appended to report.errors. `faults` (tests) reach the copy.
void place_skin_file(const Folder& source, const Folder& target, McSyncReport& report,
                     const base::FileFaults* faults = nullptr);

// One instance: the jar rule, the persona skin (when there is one), the friends' skins in
// order, then the removal of friends' skins that are not among `friends`.
McSyncReport sync_minecraft_instance(const McInstance& instance, const std::optional<Folder>& jar,
                                     const std::optional<Folder>& persona_skin,
                                     const std::vector<looks::FriendLookFile>& friends);

// The body of the minecraft_sync command: under one process-wide lock, a full discovery, the
// shipped jar, the persona's stored Minecraft skin (when the id passes the persona-id check
// and the file is, or can be made, a PNG) and the friend looks, then every syncable instance
// in order. Never fails: what cannot be had only shrinks what is synchronised. The fault
// "minecraft.sync" of the application (tests) makes it throw once the lock is held.
std::vector<McSyncReport> sync_minecraft_instances(platform::AppContext& app,
                                                   const ShippedMods& mods,
                                                   const std::optional<std::string>& persona_id);

}  // namespace ubo::games::minecraft
