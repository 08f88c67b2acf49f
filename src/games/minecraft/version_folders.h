// One root in the official launcher's layout (a folder with "versions"): every setup that
// plays in a game folder of its own (by modpack.cfg, HMCL's and PCL's settings, or the
// folders the setup made), every profile of launcher_profiles.json with a game directory of
// its own, and the root itself when its shared game folder holds the companion jar or a
// fitting setup. Also the record builder that every instance reader uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "games/minecraft/records.h"
#include "games/minecraft/version_json.h"

namespace ubo::games::minecraft {

struct ScanContext {
  std::optional<std::string> needs;  // the shipped jar's range for "minecraft", as written
  std::uint8_t pcl_default = 4;      // PCL's "LaunchArgumentIndieV2"; 4: none
};

struct LauncherProfile {
  std::string name;
  std::string last_version_id;
  std::optional<Folder> game_dir;
};

// uboVersion from the newest companion jar in <folder>\mods; loader and version from info.
McInstance build_mc_instance(const Folder& folder, std::string name, McFit fit,
                             const std::optional<McVersionInfo>& info);
// As build_mc_instance, except that a "no" fit without a mods folder adds nothing.
void add_version_instance(std::vector<McInstance>& out, const Folder& folder, std::string name,
                          McFit fit, const McVersionInfo& info);
// The folder's own listing holds a file (want_file) or a folder; links are neither.
bool folder_has_entry(const Folder& folder, bool want_file);
// The text trimmed, when that is an absolute path.
std::optional<Folder> absolute_dir_from_text(const std::optional<std::string>& text);
std::vector<json::Value> read_profile_documents(const Folder& folder,
                                                const std::vector<std::string>& file_names);
std::optional<LauncherProfile> read_launcher_profile(const json::Value& value);

void resolve_version_game_dirs(const Folder& root, const ScanContext& context,
                               std::vector<McInstance>& out);

}  // namespace ubo::games::minecraft
