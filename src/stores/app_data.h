// The app data directory as the stores use it: resolved and created on every use, and
// the store files inside it; the names of the files that more than one area reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/json_store.h"
#include "base/result.h"
#include "platform/framework/app_context.h"

namespace ubo::stores {

// Where the creative sessions live in the app data directory: the session store file and
// the folder of their pictures. The backup carries both by these names.
inline constexpr std::string_view creative_store_file = "creative_sessions.json";
inline constexpr std::string_view creative_images_folder = "creative_images";

// The prefix of the temporaries through which a backup restore writes the files it puts
// back.
inline constexpr std::string_view restore_temp_prefix = ".ubo-restore-";

// Removes what saves and restores cut off by an earlier end of the launcher left behind: the
// atomic writer's temporaries (".{name}.XXXXXXXX.tmp" and the restore's
// ".ubo-restore-XXXXXXXX.tmp") in the app data directory and all its subfolders (stores at
// the top, backgrounds in appearance_bg, archives in backups, and whatever a restore put
// back anywhere below), links not followed, modified more than two seconds before `started`
// (the coarsest stamps that file systems keep). Gives how many went.
std::size_t remove_leftover_temporaries(const std::filesystem::path& app_data_dir,
                                        std::chrono::system_clock::time_point started);

// The app data directory as the path resolver gives it, not created ("cannot resolve app
// data dir: {}").
Result<std::filesystem::path> resolve_app_data_dir(const platform::AppContext& app);

// The app data directory, created with its missing parents. Fails with
// "cannot resolve app data dir: {}" or "cannot create app data dir: {}".
Result<std::filesystem::path> ensure_app_data_dir(const platform::AppContext& app);

// The folder `name` of the app data directory, created with its missing parents. Fails with
// "cannot resolve app data dir: {}" or "cannot create {label}: {}".
Result<std::filesystem::path> ensure_app_data_folder(const platform::AppContext& app,
                                                     std::string_view name, std::string_view label);

// A store file `name` in the app data directory (created first). The texts name the file by
// `name` alone unless `label_is_path`, and writes go through the application's file faults.
Result<base::StoreFile> app_store_file(const platform::AppContext& app, std::string_view name,
                                       base::StoreTexts texts = base::failed_texts,
                                       bool label_is_path = false);

}  // namespace ubo::stores
