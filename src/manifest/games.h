// The table of games: one row of plain data per game identifier with what the areas keep of
// each game (the backup's section, the game server and its folders, the content pack's parts,
// the game window, the log places, the skin slots and folders, the shipped-mods folder, the
// join pack), so that an area reads its column here and a new game is one row here and its
// module in src/games. The game modules keep their own logic.
//
// The rows stand in the order in which the backup writes the games' sections, the log
// collection reports them and the environment report lists their service executables; an area
// that goes by another order keeps its own list of rows. Outside this table, the game modules
// and the command rows, no source spells a game identifier or a game's folder or executable
// name (tests/structure/check_games.py).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace ubo::manifest {

// Up to N items in order, held in the row itself.
template <class T, std::size_t N>
struct Few {
  std::array<T, N> items{};
  std::size_t count = 0;

  constexpr Few() = default;
  constexpr Few(std::initializer_list<T> list) : count(list.size()) {
    std::copy(list.begin(), list.end(), items.begin());
  }
  constexpr const T* begin() const { return items.data(); }
  constexpr const T* end() const { return items.data() + count; }
  constexpr std::size_t size() const { return count; }
  constexpr bool empty() const { return count == 0; }
  constexpr const T& operator[](std::size_t i) const { return items[i]; }
};
using Names = Few<std::string_view, 4>;

// The game's window as the game frame tells it (desktop/game_frame.h).
struct GameWindow {
  Names image_prefixes;          // of the image's file name, lower case; none: no window
  Names title_words;             // case-sensitive; none: any title
  std::string_view marker_file;  // in the folder two levels above the executable
};

// Where the log collection reads the game's logs (diagnostics/log_collector.h).
struct GameLogs {
  std::string_view label;   // the report's title
  std::string_view folder;  // "\"-separated, below the place where the game's report looks
  Names files;              // read there, in order
  Names prefixes;           // the newest "{prefix}*.txt" of each, in order
};

// One picture of the companion's look in the game.
struct SkinSlot {
  std::string_view slot;        // the name the pages use
  std::string_view file;        // in the persona's store (<game>\<file>) and the skin folders
  std::string_view look_entry;  // its entry in a look pack
  std::string_view join_entry;  // its entry in a join pack, "{id}" for the appearance id
};

struct GameRow {
  std::string_view id;
  // The game server's data folder in the resource folder, which a backup carries as
  // "games/<id>/".
  std::string_view data_folder;
  // The game server's shipped executable (without the system's suffix) and its public folder
  // in the resource folder. A server with a public folder is told both folders
  // (services/game_server.h); one without keeps the folders it knows itself.
  std::string_view server;
  std::string_view public_folder;
  // The game's other shipped executables, listed after its server.
  Names helpers;
  // Whether the server ships in the application bundle.
  bool bundled = false;
  // The parts of the resource folder that the game's content pack holds (a folder with a
  // trailing "/"); none: the game has no pack. A pack brings the game's server and mod.
  Names pack_roots;
  // The folder of the shipped companion mod below the resource folder's mods.
  std::string_view shipped_mods;
  GameWindow window;
  // The file names of the game's executables (ASCII case ignored), for the in-game tools.
  Names images;
  GameLogs logs;
  Few<SkinSlot, 2> skins;
  // The game's skin folder below the folder that the game's skin target starts from
  // (looks/skin_targets.h), one name a step.
  Names skin_folder;
  // Whether a friend look's picture lies in a folder named by the appearance id
  // (<friends>\<id>\<file>) rather than as <friends>\<id>.png.
  bool friend_folder = false;
  // The zip path prefixes that the game's join pack may hold; none: no join pack.
  Names join_prefixes;
  // Where the shipped companion mod lies in a join pack: the folder of the mod's folder, the
  // mod's file, or the folder of its jar.
  std::string_view join_mod;
};

namespace game {

inline constexpr GameRow stardew{
    .id = "stardew",
    .data_folder = "data",
    .server = "ubo-server",
    .bundled = true,
    .shipped_mods = "stardew",
    .window = {.image_prefixes = {"stardewmoddingapi", "stardew valley", "stardewvalley"}},
    .logs = {.label = "星露谷 (SMAPI)",
             .folder = "StardewValley\\ErrorLogs",
             .files = {"SMAPI-latest.txt", "SMAPI-crash.txt"}},
    .skins = {{"character", "character.png", "stardew/character.png",
               "Mods/UboMod/assets/friends/{id}/character.png"},
              {"portrait", "portrait.png", "stardew/portrait.png",
               "Mods/UboMod/assets/friends/{id}/portrait.png"}},
    .skin_folder = {"Mods", "[CP] Ubo", "assets"},
    .friend_folder = true,
    .join_prefixes = {"Mods/UboMod/"},
    .join_mod = "Mods/UboMod",
};

inline constexpr GameRow minecraft{
    .id = "minecraft",
    .data_folder = "data-minecraft",
    .server = "ubo-server-minecraft",
    .public_folder = "public-minecraft",
    .bundled = true,
    .shipped_mods = "minecraft",
    .window = {.image_prefixes = {"java"}, .title_words = {"Minecraft"}},
    .logs = {.label = "我的世界 (NeoForge)"},
    .skins = {{"companion", "companion.png", "minecraft/companion.png", "ubomc/friends/{id}.png"}},
    .skin_folder = {"ubomc"},
    .join_prefixes = {"mods/ubomc-", "ubomc/friends/"},
    .join_mod = "mods",
};

inline constexpr GameRow dontstarve{
    .id = "dontstarve",
    .data_folder = "data-dontstarve",
    .server = "ubo-server-dontstarve",
    .public_folder = "public-dontstarve",
    .bundled = true,
    .shipped_mods = "dst",
    .window = {.image_prefixes = {"dontstarve"}},
    .images = {"dontstarve_steam_x64.exe", "dontstarve_steam.exe", "dontstarve_rail.exe"},
    .logs = {.label = "饥荒 (DST)", .folder = "Klei\\DoNotStarveTogether"},
    .join_prefixes = {"mods/UboDST/"},
    .join_mod = "mods/UboDST",
};

inline constexpr GameRow terraria{
    .id = "terraria",
    .data_folder = "data-terraria",
    .server = "ubo-server-terraria",
    .public_folder = "public-terraria",
    .bundled = true,
    .shipped_mods = "terraria",
    .window = {.image_prefixes = {"dotnet", "terraria", "tmodloader"},
               .title_words = {"Terraria", "tModLoader", "泰拉瑞亚"},
               .marker_file = "tModLoader.dll"},
    .logs = {.label = "泰拉瑞亚 (tModLoader)",
             .folder = "tModLoader-Logs",
             .files = {"client.log", "server.log"}},
    .skins = {{"companion", "companion.png", "terraria/companion.png", "UBO/friends/{id}.png"}},
    .skin_folder = {"UBO"},
    .join_prefixes = {"Mods/UboTR.tmod", "UBO/friends/"},
    .join_mod = "Mods/UboTR.tmod",
};

inline constexpr GameRow sims3{
    .id = "sims3",
    .data_folder = "data-sims3",
    .server = "ubo-server-sims3",
    .public_folder = "public-sims3",
    .helpers = {"ubo-sims3-bridge"},
    .pack_roots = {"ubo-server-sims3.exe", "ubo-sims3-bridge.exe", "public-sims3/", "mods/sims3/"},
    .shipped_mods = "sims3",
    .window = {.image_prefixes = {"ts3w"}},
    .images = {"TS3W.exe", "TS3.exe"},
    // The bridge's log in the data folder, the newest exception report in the user folder.
    .logs = {.label = "模拟人生 3", .files = {"bridge.log"}, .prefixes = {"xcpt"}},
};

inline constexpr GameRow sims4{
    .id = "sims4",
    .data_folder = "data-sims4",
    .server = "ubo-server-sims4",
    .public_folder = "public-sims4",
    .pack_roots = {"ubo-server-sims4.exe", "public-sims4/", "mods/sims4/"},
    .shipped_mods = "sims4",
    .window = {.image_prefixes = {"ts4_x64", "ts4_dx9_x64"}},
    // In the user folder.
    .logs = {.label = "模拟人生 4",
             .files = {"ubo_sims4.log"},
             .prefixes = {"lastexception", "lastuiexception"}},
};

inline constexpr GameRow bg3{
    .id = "bg3",
    .data_folder = "data-bg3",
    .server = "ubo-server-bg3",
    .public_folder = "public-bg3",
    .shipped_mods = "bg3",
    .logs = {.label = "博德之门 3"},
};

}  // namespace game

inline constexpr std::array<GameRow, 7> game_table{
    game::stardew, game::minecraft, game::dontstarve, game::terraria,
    game::sims3,   game::sims4,     game::bg3,
};

// The core service's data folder in the resource folder: the user's own data, as each row's
// data_folder is for its game.
inline constexpr std::string_view core_data_folder = "data-core";

// The row of the identifier (exact bytes), none for any other.
const GameRow* find_game(std::string_view id);

// A skin slot with its game.
struct GameSkinSlot {
  std::string_view game;
  std::string_view slot;
  std::string_view file;
  std::string_view look_entry;
  std::string_view join_entry;
};

// The skin slots of the rows (Count of them), row by row, each row's in its order.
template <std::size_t Count, std::size_t Rows>
constexpr std::array<GameSkinSlot, Count> skin_slots_in(const std::array<GameRow, Rows>& rows) {
  std::array<GameSkinSlot, Count> out{};
  std::size_t at = 0;
  for (const GameRow& row : rows)
    for (const SkinSlot& skin : row.skins)
      out[at++] = {row.id, skin.slot, skin.file, skin.look_entry, skin.join_entry};
  return out;
}

// Every game's skin slots, in the table's order.
inline constexpr auto game_skin_slots = skin_slots_in<[] {
  std::size_t n = 0;
  for (const GameRow& row : game_table) n += row.skins.size();
  return n;
}()>(game_table);

// The skin slots of the games given, in that order.
template <const GameRow&... games>
inline constexpr auto skin_slots_of =
    skin_slots_in<(games.skins.size() + ...)>(std::array<GameRow, sizeof...(games)>{games...});

}  // namespace ubo::manifest
