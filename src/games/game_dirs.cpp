/*
 * Keeps the confirmed game folders in one JSON file and goes back to that file on every call. The
 * two records tie struct members to JSON keys, and loading and saving both rely on them. A save is
 * a load, a change of one entry and a write of the whole store.
 */
#include "games/game_dirs.h"

#include "base/json_store.h"
#include "base/time.h"
#include "stores/app_data.h"

namespace ubo::games {

const json::Record<GameDirEntry>& json_record(const GameDirEntry*) {
  // Built on the first call and shared afterwards. The unnamed pointer parameter only selects the
  // overload by type; its value is never used.
  static const auto record = json::Record<GameDirEntry>("GameDirEntry")
                                 .required("gameDir", &GameDirEntry::game_dir)
                                 .required("source", &GameDirEntry::source)
                                 .required("updatedAt", &GameDirEntry::updated_at);
  return record;
}

const json::Record<GameDirStore>& json_record(const GameDirStore*) {
  static const auto record = json::Record<GameDirStore>("Store")
                                 .required("version", &GameDirStore::version)
                                 .required("dirs", &GameDirStore::dirs);
  return record;
}

namespace {

Result<base::StoreFile> store_file(const platform::AppContext& app) {
  return stores::app_store_file(app, game_dirs_file, base::failed_texts, /*label_is_path=*/true);
}

}  // namespace

Result<GameDirStore> load_game_dir_store(const platform::AppContext& app) {
  UBO_ASSIGN_OR_RETURN(auto file, store_file(app));
  return base::load_json_store(file, GameDirStore{});
}

Result<std::map<std::string, GameDirEntry>> game_dir_get_all(const platform::AppContext& app) {
  UBO_ASSIGN_OR_RETURN(auto store, load_game_dir_store(app));
  return std::move(store.dirs);
}

Status game_dir_save(const platform::AppContext& app, const std::string& game,
                     const std::string& game_dir, const std::string& source) {
  UBO_ASSIGN_OR_RETURN(auto file, store_file(app));
  // A failed load returns here, before anything is written, which is what keeps a damaged file
  // untouched.
  UBO_ASSIGN_OR_RETURN(auto store, base::load_json_store(file, GameDirStore{}));
  // An existing entry is replaced whole, with its source and time; insert would keep the old one.
  store.dirs.insert_or_assign(game, GameDirEntry{game_dir, source, base::now_millis()});
  return base::save_json_store(file, store);
}

std::map<std::string, GameDirEntry> load_game_dirs(const platform::AppContext& app) {
  auto store = load_game_dir_store(app);
  if (!store) return {};
  return std::move(store->dirs);
}

}  // namespace ubo::games
