// mc_instances.json in the app data directory: the game folders that an install put the
// companion jar into, so that later listings and syncs find them again. A missing or damaged
// store reads as empty; remembering adds a folder unless its mc_dir_key is there already and
// rewrites the file atomically, making the app data directory when it is missing (a first
// run): a failed write is one line on standard error, never a failure of the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "platform/framework/app_context.h"

namespace ubo::games::minecraft {

inline constexpr std::string_view mc_instances_file = "mc_instances.json";

struct McInstanceStore {
  std::vector<std::string> added;
};
const json::Record<McInstanceStore>& json_record(const McInstanceStore*);

// <app data>\mc_instances.json, or none when the app data directory cannot be resolved.
std::optional<std::filesystem::path> mc_instances_path(const platform::AppContext& app);

// The `added` list of the store at `store`; empty for no path, a missing file, text that is
// not UTF-8 or not a store.
std::vector<std::string> load_mc_instance_dirs(const std::optional<std::filesystem::path>& store);

// Appends the folder's text unless a folder with the same key is listed already.
void remember_minecraft_dir(const std::optional<std::filesystem::path>& store,
                            const std::filesystem::path& dir);

}  // namespace ubo::games::minecraft
