// The user folders of The Sims 3 and The Sims 4: the folders below
// <Documents>\Electronic Arts that pass the game's test, in every Documents candidate, ranked
// by (companion mod present, Options.ini time) with the last of equal keys winning; and the
// walk from a folder that the user gave up to two parents. Nothing here fails or caches.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "games/steam.h"

namespace ubo::games {

using UserDirRank = std::pair<bool, std::uint64_t>;

// Sims3Logs.xml exists in the folder, else Sims3LauncherLogFile.log does (any kind).
bool is_sims3_user_dir(const Folder& dir);
// Options.ini and GameVersion.txt are both regular files in the folder.
bool is_sims4_user_dir(const Folder& dir);

// The passing folders of <D>\Electronic Arts for each Documents candidate D in order; within
// one folder by name (the system's listing order is not fixed).
std::vector<Folder> sims3_user_dir_candidates(const std::vector<Folder>& documents);
std::vector<Folder> sims4_user_dir_candidates(const std::vector<Folder>& documents);
std::vector<Folder> sims3_user_dir_candidates();
std::vector<Folder> sims4_user_dir_candidates();

// Whole seconds since the epoch of <dir>\Options.ini's modification; 0 when unreadable or
// before 1970.
std::uint64_t options_ini_time(const Folder& dir);
UserDirRank sims3_user_dir_rank(const Folder& dir);
UserDirRank sims4_user_dir_rank(const Folder& dir);

// The candidate with the greatest rank; of equal ranks the later one.
std::optional<Folder> find_sims3_user_dir();
std::optional<Folder> find_sims4_user_dir();

// The given folder, its parent or its grandparent, the first that passes `test`, unchanged.
std::optional<Folder> user_dir_from_override(const Folder& given, const FolderTest& test);
std::optional<Folder> sims3_user_dir_from_override(const Folder& given);

// A detect's user folder: the given folder's walk of user_dir_from_override, else `find`.
std::optional<Folder> detect_user_dir(const std::optional<std::string>& given,
                                      const FolderTest& test, const FolderLookup& find);

}  // namespace ubo::games
