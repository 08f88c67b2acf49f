// What a version JSON (versions\<id>\<id>.json, as the official launcher, the loader
// installers, HMCL and PCL write it) tells of a game setup: its mod loader, its Minecraft
// version and whether it is a release. A pure reader of that one file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace ubo::games::minecraft {

enum class ReleaseKind { release, other, absent };

struct McVersionInfo {
  std::optional<std::string> mc_version;
  std::optional<std::string> loader;  // "neoforge", "forge", "fabric", "quilt", "vanilla"
  ReleaseKind kind = ReleaseKind::absent;
};

// The member `key` of an object when it is a text; nullptr otherwise (also for a value that is
// no object).
const std::string* text_member(const json::Value& object, std::string_view key);

// Adds the game arguments ("arguments"."game" texts, "minecraftArguments" split at white
// space), the library names and, while none is set, the main class of one JSON object.
void collect_version_json_fields(const json::Value& object,
                                 std::vector<std::string>& game_arguments,
                                 std::vector<std::string>& library_names,
                                 std::optional<std::string>& main_class);

// The setup of <version_dir>\<id>.json, or none when that file cannot be read as UTF-8 text
// or is not JSON (a byte-order mark makes it so).
std::optional<McVersionInfo> read_version_loader(const std::filesystem::path& version_dir,
                                                 std::string_view id);

// The same from the JSON of such a file.
McVersionInfo version_info_from_json(const json::Value& top);

}  // namespace ubo::games::minecraft
