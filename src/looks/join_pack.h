// Join packs: a zip for a friend who plays the same game, with a README, the companion mod
// that the launcher ships for that game and the persona's skins laid out as that game's
// friend look. join_pack_facts tells the pages beforehand what a pack would hold and how the
// user's own game compares; export_join_pack checks every zip path and writes the pack.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/log.h"
#include "base/result.h"
#include "games/shipped_mods.h"
#include "looks/pack_zip.h"
#include "platform/framework/app_context.h"

namespace ubo::looks {

using JoinPackEntry = PackEntry;

// The most README text a pack takes, in bytes as the page sends it.
inline constexpr std::size_t max_join_readme_bytes = 65536;

struct JoinPackFacts {
  std::string game;
  std::string appearance_id;
  bool has_look = false;
  std::string bundled_version;
  std::optional<std::string> installed_version;  // null when unknown
  std::optional<std::string> minecraft_range;    // left out when absent
  std::optional<std::string> neoforge_range;     // left out when absent
};
const json::Record<JoinPackFacts>& json_record(const JoinPackFacts*);

struct JoinPackExport {
  std::string path;
  bool has_look = false;
};
const json::Record<JoinPackExport>& json_record(const JoinPackExport*);

// The zip path prefixes of a game's pack, in order (its row's, manifest/games.h), or "no join
// pack for {}" for a game without them.
Result<std::vector<std::string_view>> join_pack_allowed_prefixes(std::string_view game);

// Appends every file below `folder` as prefix/name/..., entries in byte order of their names,
// a folder's files in its place (depth first); folders get no entry, links to folders are
// never entered. "cannot read {}: {}" when a folder cannot be listed.
Status collect_folder_entries(const std::filesystem::path& folder, const std::string& prefix,
                              std::vector<JoinPackEntry>& entries);

// The shipped mod's entries and its version text (empty when it cannot be read); the
// locate functions' texts, the walk's, or "no join pack for {}".
Result<std::pair<std::vector<JoinPackEntry>, std::string>> join_pack_mod_entries(
    const games::ShippedMods& mods, std::string_view game);

// The persona's stored skins of the game as the friend look of its appearance id, each made a
// PNG in the store first (ensure_png_file's text on failure). The persona id is checked by
// the caller.
Result<std::vector<JoinPackEntry>> join_pack_look_entries(const platform::AppContext& app,
                                                          std::string_view game,
                                                          std::string_view persona_id);

// The shipped version from a jar's file name: what lies between "ubomc-" and ".jar".
std::string minecraft_jar_name_version(std::string_view name);

// Whether a pack of the game may hold this zip path: "README.txt", or ASCII, not rooted,
// no "\", no empty, "." or ".." part, and beginning with one of the prefixes.
bool join_pack_path_allowed(std::string_view path, const std::vector<std::string_view>& prefixes);

// The README as the pack holds it: a UTF-8 byte order mark, then the text with every line
// end (CR LF or a lone LF) written as CR LF; a lone CR stays.
std::string join_readme_bytes(std::string_view readme);

Result<JoinPackFacts> join_pack_facts(const platform::AppContext& app,
                                      const games::ShippedMods& mods, std::string_view game,
                                      std::string_view persona_id);

// Writes the pack and the launcher-log line "exported game={} files={} look={}" (tag
// "join"). Every check, the path rule included, comes before the destination is touched, and
// the pack replaces the destination only once it is whole (write_pack); `steps` is a test
// seam.
Result<JoinPackExport> export_join_pack(const platform::AppContext& app,
                                        const games::ShippedMods& mods, const base::LogWriter& log,
                                        std::string_view game, std::string_view persona_id,
                                        std::string_view readme, const std::string& dest_path,
                                        const PackSteps& steps = {});

}  // namespace ubo::looks
