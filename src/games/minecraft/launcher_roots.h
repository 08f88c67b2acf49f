// The folders that other Minecraft launchers record: PCL (registry and its settings files
// beside each installation), PCLCE, HMCL, Prism Launcher, PolyMC and CurseForge, then the
// folder walk. Candidates are neither tested nor made unique here; the instance scan does
// both. Also the small readers of those launchers' settings that the version-folder rules
// reuse. Nothing here fails: what cannot be read contributes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace ubo::games::minecraft {

using Folder = std::filesystem::path;

struct PclSettings {
  std::vector<Folder> folders;
  std::optional<std::uint8_t> version_isolation;  // "LaunchArgumentIndieV2"
};

// The whole file with ill-formed parts as U+FFFD and every leading U+FEFF removed.
std::optional<std::string> read_text_lossy(const Folder& path);
// One JSON value from a UTF-8 file (a byte-order mark makes it unreadable).
std::optional<json::Value> read_json_file(const Folder& path);

// The value of the first line "key: value" (white space around the colon, value trimmed and
// stripped of double quotes and apostrophes at both ends).
std::optional<std::string> find_setting_value(std::string_view text, std::string_view key);
// The pieces between "|": what follows a ">", trimmed; "$rest" is `base` joined with rest
// (dropped without a base); empty pieces dropped.
std::vector<Folder> split_launch_folders(std::string_view text, const std::optional<Folder>& base);
// <pcl_dir>\Setup.ini and <pcl_dir>\config.v1.yml, those that can be read, joined with "\n".
std::string read_pcl_settings_text(const Folder& pcl_dir);
// The folders of the executables under HKCU\Software\Microsoft\DirectX\UserGpuPreferences
// that carry PCL settings, each once, in enumeration order.
std::vector<Folder> find_pcl_install_dirs();
PclSettings read_pcl_settings(const Folder& install_dir);
// The entries of `dir` (by name) in which `file_name` is a file.
std::vector<Folder> subdirs_holding_file(const Folder& dir, std::string_view file_name);
// The absolute "path"s of the "directories" of HMCL's user-game-directories.json files.
std::vector<Folder> hmcl_game_directories(const std::vector<Folder>& files);
// The instance folders (with minecraftinstance.json) in <root>\Instances of each root.
std::vector<Folder> curseforge_instance_dirs(const std::vector<Folder>& roots);
// The values of the "profiles" object of each launcher_profiles.json document, by key.
std::vector<json::Value> collect_launcher_profiles(const std::vector<json::Value>& documents);

// Every launcher's candidates in a fixed order, then walked_minecraft_dirs(full).
std::vector<Folder> discover_launcher_roots(bool full);

}  // namespace ubo::games::minecraft
