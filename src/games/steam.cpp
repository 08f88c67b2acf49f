/*
 * Locates game folders by reading the Steam root from the registry, expanding it into a list of
 * library folders and probing each library for a game's folder. The find functions share one path,
 * find_in_steam, and differ in the matcher they hand it; a matcher is steam_match with one game's
 * folder test. Each lookup reads the registry and the library file again, so a library added while
 * the program runs is seen by the next call. detect_game_dir and install_game_dir put a given path
 * in front of such a lookup, and the Documents candidates serve games whose user data lies outside
 * the game folder.
 */
#include "games/steam.h"

#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "manifest/games.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/registry.h"
#include "platform/system/environment.h"

namespace ubo::games {

namespace fs = std::filesystem;

std::optional<Folder> steam_root_from_registry() {
  auto key =
      platform::open_registry_key(platform::RegistryRoot::current_user, "Software\\Valve\\Steam");
  if (!key) return std::nullopt;
  auto path = key->read_string("SteamPath");
  if (!path) return std::nullopt;
  return Folder(*path);
}

namespace {

// The value of a `"path"` line: the last piece between double quotes that is not blank.
std::optional<std::string> path_value(std::string_view line) {
  // The six characters are the key with both its quotes, so a longer key that merely starts with
  // path does not match. The case must match too.
  if (base::trim_unicode(line).substr(0, 6) != "\"path\"") return std::nullopt;
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    std::size_t quote = line.find('"', from);
    // When the line ends in a quote, from equals the line's length here; substr accepts that and
    // gives an empty last piece.
    pieces.push_back(line.substr(from, quote == std::string_view::npos ? line.npos : quote - from));
    if (quote == std::string_view::npos) break;
    from = quote + 1;
  }
  // Walking from the back finds the value before the key. The line "path" "D:\\Games" splits into
  // an empty piece, path, a blank, D:\\Games and an empty piece; the last is skipped and D:\\Games
  // is taken.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string_view piece = base::trim_unicode(*it);
    if (piece.empty()) continue;
    std::string value;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      value += piece[i];
      // Skips the second backslash of a pair, so two become one and four become two. A single
      // backslash is kept as it is.
      if (piece[i] == '\\' && i + 1 < piece.size() && piece[i + 1] == '\\') ++i;
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Folder> steam_library_dirs(const Folder& root) {
  // The root goes first, so a game present in several libraries is found in the main Steam folder
  // before the others.
  std::vector<Folder> out{root};
  auto text = base::read_regular_file_if_exists(
      base::join_windows_path(root, "steamapps\\libraryfolders.vdf"));
  // A failed read, a missing file and text that is not UTF-8 all end the same way: the root alone
  // is still searched.
  if (!text || !*text || !base::is_valid_utf8(**text)) return out;
  // This view points into text, which must stay alive and unchanged through the loop. take_line
  // shortens it from the front, and that is what ends the loop.
  std::string_view rest = **text;
  while (!rest.empty()) {
    std::string_view line = base::take_line(rest);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto value = path_value(line)) out.emplace_back(*value);
  }
  return out;
}

std::vector<Folder> documents_dir_candidates() {
  std::vector<Folder> all;
  if (auto documents = platform::documents_dir()) all.push_back(*documents);
  if (auto profile = platform::env_var("USERPROFILE")) {
    all.push_back(base::join_windows_path(*profile, "OneDrive\\Documents"));
    all.push_back(base::join_windows_path(*profile, "Documents"));
  }
  std::vector<Folder> out;
  // Only neighbours are compared. With Documents redirected to OneDrive the first two entries are
  // equal and one goes; with a plain Documents folder the list is Documents, OneDrive\Documents,
  // Documents, and all three stay. Callers take the first hit, so a repeat costs one more test and
  // changes no answer.
  for (auto& folder : all) {
    // Paths compare component by component: "a//b" and "a/b" are one folder.
    if (!out.empty() && out.back() == folder) continue;
    out.push_back(std::move(folder));
  }
  return out;
}

Folder skin_folder_in(Folder dir, const manifest::GameRow& game) {
  // Each name is appended as its own path component; a row without names gives back dir itself.
  for (std::string_view step : game.skin_folder) dir /= std::string(step);
  return dir;
}

std::optional<Folder> detect_game_dir(const std::optional<std::string>& given,
                                      const FolderLookup& find) {
  // A given path that no longer exists is no error: the search takes over, so an outdated saved
  // folder does not hide an installed game.
  if (given && base::path_exists(Folder(*given))) return Folder(*given);
  return find();
}

std::optional<Folder> install_game_dir(const std::optional<std::string>& given,
                                       const FolderTest& test, const FolderLookup& find) {
  if (!given) return find();
  if (test(Folder(*given))) return Folder(*given);
  // A given path that fails the test ends here without a search, so an install never goes on with
  // a different copy than the one named.
  return std::nullopt;
}

std::optional<Folder> steam_match(const std::vector<Folder>& libraries,
                                  std::string_view folder_name, const FolderTest& test) {
  for (const auto& library : libraries) {
    // folder_name must be relative: the path operator drops its left side when the right side is
    // absolute.
    Folder candidate =
        base::join_windows_path(library, "steamapps\\common") / std::string(folder_name);
    // The test alone decides, so a leftover folder without the expected files is passed over and
    // the next library gets its turn.
    if (test(candidate)) return candidate;
  }
  return std::nullopt;
}

bool is_terraria_game_dir(const Folder& dir) { return base::path_exists(dir / "Terraria.exe"); }

bool is_dst_game_dir(const Folder& dir) {
  // One of the three is enough, so a folder with nothing but version.txt passes.
  return base::path_exists(base::join_windows_path(dir, "bin64\\dontstarve_steam_x64.exe")) ||
         base::path_exists(base::join_windows_path(dir, "bin\\dontstarve_steam.exe")) ||
         base::path_exists(dir / "version.txt");
}

bool is_stardew_game_dir(const Folder& dir) {
  return base::path_exists(dir / "Stardew Valley.exe") ||
         base::path_exists(dir / "StardewValley.exe");
}

bool is_sims3_install_dir(const Folder& dir) {
  return base::path_exists(base::join_windows_path(dir, "Game\\Bin\\TS3W.exe"));
}

std::optional<Folder> steam_match_bg3(const std::vector<Folder>& libraries, std::string_view name) {
  return steam_match(libraries, name, [](const Folder& dir) {
    // Asks for a regular file, so a folder of that name does not count.
    return base::is_file(base::join_windows_path(dir, "bin\\bg3.exe"));
  });
}

std::optional<Folder> steam_match_terraria(const std::vector<Folder>& libraries,
                                           std::string_view name) {
  return steam_match(libraries, name, is_terraria_game_dir);
}

std::optional<Folder> steam_match_dst(const std::vector<Folder>& libraries, std::string_view name) {
  return steam_match(libraries, name, is_dst_game_dir);
}

std::optional<Folder> steam_match_stardew(const std::vector<Folder>& libraries,
                                          std::string_view name) {
  return steam_match(libraries, name, is_stardew_game_dir);
}

std::optional<Folder> steam_match_tmodloader(const std::vector<Folder>& libraries,
                                             std::string_view name) {
  return steam_match(libraries, name, [](const Folder& dir) {
    // Recognised by its log folder, so a copy in which that folder does not exist yet is not
    // matched.
    return base::is_folder(base::join_windows_path(dir, manifest::game::terraria.logs.folder));
  });
}

std::optional<Folder> steam_match_sims3(const std::vector<Folder>& libraries) {
  return steam_match(libraries, "The Sims 3", is_sims3_install_dir);
}

namespace {

using Matcher = std::optional<Folder> (*)(const std::vector<Folder>&, std::string_view);

// Without a Steam root there is no library list to search, so the matcher is not called at all.
std::optional<Folder> find_in_steam(Matcher match, std::string_view name) {
  auto root = steam_root_from_registry();
  if (!root) return std::nullopt;
  return match(steam_library_dirs(*root), name);
}

}  // namespace

std::optional<Folder> find_bg3_game_dir(std::string_view name) {
  return find_in_steam(steam_match_bg3, name);
}
std::optional<Folder> find_terraria_game_dir(std::string_view name) {
  return find_in_steam(steam_match_terraria, name);
}
std::optional<Folder> find_dst_game_dir(std::string_view name) {
  return find_in_steam(steam_match_dst, name);
}
std::optional<Folder> find_stardew_game_dir(std::string_view name) {
  return find_in_steam(steam_match_stardew, name);
}
std::optional<Folder> find_tmodloader_game_dir(std::string_view name) {
  return find_in_steam(steam_match_tmodloader, name);
}

}  // namespace ubo::games
