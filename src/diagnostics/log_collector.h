// The game log collection of the diagnostics view: for each of seven games and the voice tool,
// always in the same order, the tails of its newest log files and a few findings; the check of
// a folder that the user picked for a game; and the reading and matching helpers that the
// Minecraft entry shares. Everything here only reads, and nothing it meets is an error: a
// missing or unreadable folder or file just leaves its entry with fewer files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/records.h"
#include "games/game_dirs.h"
#include "games/shipped_mods.h"
#include "platform/framework/app_context.h"

namespace ubo::diagnostics {

// The last log_tail_limit bytes of a regular file (links followed; a folder, FIFO or device
// gives none without being waited on) as text with U+FFFD for invalid UTF-8; when the file is
// longer, its first (partial) line is dropped, up to and including the first line feed.
std::optional<LogTail> read_log_tail(const std::filesystem::path& path);

// The entry of `folder` whose name begins with `prefix` and ends with ".txt" (both exact)
// with the latest write time, the later listed of equal times (names in ascending order).
std::optional<std::filesystem::path> newest_prefixed_txt(const std::filesystem::path& folder,
                                                         std::string_view prefix);

// Whether two paths name one folder: their canonical forms compared component by component
// when both resolve, else the paths as given.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The last white-space separated piece of a Java argument line that is "-Xmx", one or more
// ASCII digits and at most one of k K m M g G, as written; none when no piece is.
std::optional<std::string> find_heap_option(std::string_view text);

// Appends {"oom", "{source} {finding}"} when there is a finding.
void push_oom_note(std::vector<LogNote>& notes, std::string_view source,
                   const std::optional<std::string>& finding);

// The Documents folder as Don't Starve Together finds it: the "Personal" value of the user's
// Explorer "Shell Folders" key when that is a folder, else the first folder of
// %USERPROFILE%\Documents and %USERPROFILE%\OneDrive\Documents.
std::optional<std::filesystem::path> dst_documents_dir();

// The entries one by one (the order of game_logs_collect).
GameLogReport stardew_log_report();
GameLogReport dst_log_report();
GameLogReport terraria_log_report(const std::map<std::string, games::GameDirEntry>& saved);
GameLogReport sims3_log_report(const Result<std::filesystem::path>& resource_dir);
GameLogReport sims4_log_report();
GameLogReport bg3_log_report();
GameLogReport sonvel_log_report(const Result<std::filesystem::path>& app_data_dir);

// The eight entries: stardew, minecraft, dontstarve, terraria, sims3, sims4, bg3, sonvel.
// `mods` serves the quick Minecraft discovery.
std::vector<GameLogReport> game_logs_collect(const platform::AppContext& app,
                                             const games::ShippedMods& mods);

// Whether `game_dir` (an existing folder) holds the game's logs: tModLoader-Logs for
// "terraria", the logs folder of the game folder for "minecraft", anything for other games.
bool game_dir_check_logs(const std::string& game, const std::string& game_dir);

}  // namespace ubo::diagnostics
