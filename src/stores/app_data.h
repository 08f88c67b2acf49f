// The app data directory as the stores use it: resolved and created on every use, and
// the store files inside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_store.h"
#include "base/result.h"
#include "platform/framework/app.h"

namespace ubo::stores {

// The app data directory, created with its missing parents. Fails with
// "cannot resolve app data dir: {}" or "cannot create app data dir: {}".
Result<std::filesystem::path> ensure_app_data_dir(const platform::App& app);

// A store file `name` in the app data directory (created first). The texts name the file by
// `name` alone unless `label_is_path`, and writes go through the application's file faults.
Result<base::StoreFile> app_store_file(const platform::App& app, std::string_view name,
                                       base::StoreTexts texts = base::failed_texts,
                                       bool label_is_path = false);

}  // namespace ubo::stores
