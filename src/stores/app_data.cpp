#include "stores/app_data.h"

#include "base/fs.h"

namespace ubo::stores {

Result<std::filesystem::path> ensure_app_data_dir(const platform::App& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return fail("cannot resolve app data dir: {}", dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail("cannot create app data dir: {}", base::os_error_text(ec.value()));
  // A file that stands where the folder must go is not a folder, whatever the call
  // above made of it.
  if (!std::filesystem::is_directory(*dir, ec))
    return fail("cannot create app data dir: {}", base::os_error_text(ENOTDIR));
  return dir;
}

Result<base::StoreFile> app_store_file(const platform::App& app, std::string_view name,
                                       base::StoreTexts texts, bool label_is_path) {
  auto dir = ensure_app_data_dir(app);
  if (!dir) return std::move(dir).take_error();
  base::StoreFile file;
  file.path = *dir / std::string(name);
  file.label = label_is_path ? file.path.string() : std::string(name);
  file.texts = texts;
  file.faults = app.file_faults();
  return file;
}

}  // namespace ubo::stores
