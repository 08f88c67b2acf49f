// Where games are found: the Steam root from the registry, Steam's library folders from its
// libraryfolders.vdf, a game's folder in the first library that passes the game's test, the
// Documents folders in which the games keep their user folders, and a game's skin folder below
// the folder it starts from. Nothing is cached and nothing fails: an unreadable registry value
// or file gives no answer or a shorter list.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ubo::manifest {
struct GameRow;
}

namespace ubo::games {

using Folder = std::filesystem::path;
using FolderTest = std::function<bool(const Folder&)>;

// `SteamPath` of HKCU\Software\Valve\Steam as stored (not expanded), or none.
std::optional<Folder> steam_root_from_registry();

// The root, then the "path" values of <root>\steamapps\libraryfolders.vdf in file order with
// doubled backslashes made single; no existence test, no removal of duplicates.
std::vector<Folder> steam_library_dirs(const Folder& root);

// The Documents known folder, then %USERPROFILE%\OneDrive\Documents and
// %USERPROFILE%\Documents when USERPROFILE is set; of equal neighbours only the first stays.
std::vector<Folder> documents_dir_candidates();

// The game's skin folder below `dir`, the folder that the game's skin target starts from: the
// names of its row's skin_folder, one a step.
Folder skin_folder_in(Folder dir, const manifest::GameRow& game);

using FolderLookup = std::function<std::optional<Folder>()>;

// A detect's game folder: the given path whenever it exists (untested), else `find`.
std::optional<Folder> detect_game_dir(const std::optional<std::string>& given,
                                      const FolderLookup& find);
// An install's game folder: the given path only when it passes `test` (nothing is searched
// then), and `find` when no path is given.
std::optional<Folder> install_game_dir(const std::optional<std::string>& given,
                                       const FolderTest& test, const FolderLookup& find);

// The first <library>\steamapps\common\<folder_name> that passes `test`, in list order.
std::optional<Folder> steam_match(const std::vector<Folder>& libraries,
                                  std::string_view folder_name, const FolderTest& test);

// The per-game tests of a candidate folder, and the matchers that apply them.
bool is_terraria_game_dir(const Folder& dir);
bool is_dst_game_dir(const Folder& dir);
bool is_stardew_game_dir(const Folder& dir);
bool is_sims3_install_dir(const Folder& dir);
std::optional<Folder> steam_match_bg3(const std::vector<Folder>& libraries, std::string_view name);
std::optional<Folder> steam_match_terraria(const std::vector<Folder>& libraries,
                                           std::string_view name);
std::optional<Folder> steam_match_dst(const std::vector<Folder>& libraries, std::string_view name);
std::optional<Folder> steam_match_stardew(const std::vector<Folder>& libraries,
                                          std::string_view name);
std::optional<Folder> steam_match_tmodloader(const std::vector<Folder>& libraries,
                                             std::string_view name);
std::optional<Folder> steam_match_sims3(const std::vector<Folder>& libraries);

// The Steam game lookups: the registry's Steam root, its libraries, the game's matcher.
std::optional<Folder> find_bg3_game_dir(std::string_view name = "Baldurs Gate 3");
std::optional<Folder> find_terraria_game_dir(std::string_view name = "Terraria");
std::optional<Folder> find_dst_game_dir(std::string_view name = "Don't Starve Together");
std::optional<Folder> find_stardew_game_dir(std::string_view name = "Stardew Valley");
std::optional<Folder> find_tmodloader_game_dir(std::string_view name = "tModLoader");

}  // namespace ubo::games
