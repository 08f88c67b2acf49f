// The game folders that the user confirmed, one per game, in `game_dirs.json` of the app
// data directory: loaded, changed and rewritten whole on every save (atomically), with no
// cache. A damaged file fails the page's commands until it is mended and is never replaced
// by a save; the back end's own readers (load_game_dirs) take it as empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/framework/app_context.h"

namespace ubo::games {

inline constexpr std::string_view game_dirs_file = "game_dirs.json";

struct GameDirEntry {
  std::string game_dir;
  std::string source;
  std::int64_t updated_at = 0;
};
const json::Record<GameDirEntry>& json_record(const GameDirEntry*);

struct GameDirStore {
  std::uint32_t version = 1;
  std::map<std::string, GameDirEntry> dirs;
};
const json::Record<GameDirStore>& json_record(const GameDirStore*);

// The whole store: a missing file is a new store (version 1, no entries). Fails with
// "cannot resolve app data dir: {}", "cannot create app data dir: {}", "read {} failed: {}"
// or "parse {} failed: {}" (the file's path).
Result<GameDirStore> load_game_dir_store(const platform::AppContext& app);

// The `dirs` of the store, or the load's error.
Result<std::map<std::string, GameDirEntry>> game_dir_get_all(const platform::AppContext& app);

// Sets the entry of `game` (as given: not trimmed, not checked) with updatedAt = now and
// rewrites the file; a store that does not load is left as it is and its error answered.
Status game_dir_save(const platform::AppContext& app, const std::string& game,
                     const std::string& game_dir, const std::string& source);

// The saved folders, or none at all when the store cannot be loaded.
std::map<std::string, GameDirEntry> load_game_dirs(const platform::AppContext& app);

}  // namespace ubo::games
