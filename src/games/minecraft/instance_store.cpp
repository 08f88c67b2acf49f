/*
 * Keeps the list of remembered game folders in a small JSON file. Remembering is a read, a search
 * by mc_dir_key and a rewrite of the whole file, so nothing is held in memory between calls.
 */
#include "games/minecraft/instance_store.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/fs.h"
#include "base/json_store.h"
#include "base/text.h"
#include "games/minecraft/records.h"

namespace ubo::games::minecraft {

// The pointer's value is never used; its type alone selects this overload. The record is built on
// the first call and the same one is returned afterwards.
const json::Record<McInstanceStore>& json_record(const McInstanceStore*) {
  static const auto record =
      json::Record<McInstanceStore>("McInstanceStore").defaulted("added", &McInstanceStore::added);
  return record;
}

std::optional<std::filesystem::path> mc_instances_path(const platform::AppContext& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(mc_instances_file);
}

std::vector<std::string> load_mc_instance_dirs(const std::optional<std::filesystem::path>& store) {
  if (!store) return {};
  const base::StoreFile file{*store, store->string()};
  auto loaded = base::load_json_store(file, McInstanceStore{});
  if (!loaded) return {};
  return std::move(loaded->added);
}

void remember_minecraft_dir(const std::optional<std::filesystem::path>& store,
                            const std::filesystem::path& dir) {
  if (!store) return;
  McInstanceStore record{load_mc_instance_dirs(store)};
  const std::string key = mc_dir_key(dir);
  // Keys are worked out anew from the stored texts, so two spellings with one key count as one
  // folder, and a known folder leaves the file untouched.
  for (const auto& known : record.added)
    if (mc_dir_key(known) == key) return;
  record.added.push_back(base::path_text(dir));
  // On a first run nothing has made the app data directory yet; without it the folder would
  // never be remembered.
  Status written;
  // The file is written only once its folder is there; either failure ends in the same status and
  // so in the one report below.
  if (auto error = base::create_folders(store->parent_path()))
    written = Error{error.text()};
  else
    written = base::replace_file_atomically(*store, json::encode_pretty(record));
  if (!written)
    std::fputs(fmt::format("[mc-instances] could not write {}: {}\n",
                           base::utf8_lossy(store->native()), written.error())
                   .c_str(),
               stderr);
}

}  // namespace ubo::games::minecraft
