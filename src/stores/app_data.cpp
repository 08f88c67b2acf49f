/*
 * Finds the app data directory, creates it or a folder in it on demand, and describes the store
 * files kept there. The functions that create folders or store files all start from
 * resolve_app_data_dir, which creates nothing itself, so a failed lookup gives the same error text
 * in each. The clean-up of temporaries takes its directory from the caller instead.
 */
#include "stores/app_data.h"

#include "base/fs.h"

namespace ubo::stores {

Result<std::filesystem::path> resolve_app_data_dir(const platform::AppContext& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return fail("cannot resolve app data dir: {}", dir.error());
  return dir;
}

Result<std::filesystem::path> ensure_app_data_dir(const platform::AppContext& app) {
  auto dir = resolve_app_data_dir(app);
  if (!dir) return dir;
  UBO_TRY(base::ensure_folder(*dir, "app data dir"));
  return dir;
}

Result<std::filesystem::path> ensure_app_data_folder(const platform::AppContext& app,
                                                     std::string_view name,
                                                     std::string_view label) {
  auto root = resolve_app_data_dir(app);
  if (!root) return root;
  std::filesystem::path dir = *root / std::string(name);
  UBO_TRY(base::ensure_folder(dir, label));
  return dir;
}

Result<base::StoreFile> app_store_file(const platform::AppContext& app, std::string_view name,
                                       base::StoreTexts texts, bool label_is_path) {
  UBO_ASSIGN_OR_RETURN(auto dir, ensure_app_data_dir(app));
  base::StoreFile file;
  file.path = dir / std::string(name);
  file.label = label_is_path ? file.path.string() : std::string(name);
  file.texts = texts;
  file.faults = app.file_faults();
  return file;
}

std::size_t remove_leftover_temporaries(const std::filesystem::path& app_data_dir,
                                        std::chrono::system_clock::time_point started) {
  const std::string_view prefixes[] = {restore_temp_prefix};
  // The limit lies a margin before the process start, so that a file stamped slightly early is not
  // taken for a leftover: with a margin of 2 seconds, a start at 10:00:05 gives 10:00:03.
  return base::remove_atomic_temporaries(app_data_dir, started - base::leftover_stamp_margin,
                                         prefixes);
}

}  // namespace ubo::stores
