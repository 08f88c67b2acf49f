/*
 * Builds the zip a friend needs to join a game, made of the companion mod, the persona's pictures
 * and a README, and reports the facts about such a pack without writing one. Both join_pack_facts
 * and export_join_pack check the persona and the game first, then collect the mod entries and the
 * look entries, so they agree on what a pack holds. Each entry pairs a path inside the zip with a
 * source file on disk; no contents are loaded into the list. Before anything is written, the
 * export holds each collected path against the game's allowed prefixes.
 */
#include "looks/join_pack.h"

#include <cerrno>

#include "base/fs.h"
#include "base/text.h"
#include "games/dst.h"
#include "games/game_dirs.h"
#include "games/minecraft/game_folder.h"
#include "games/minecraft/mod_toml.h"
#include "games/results.h"
#include "games/stardew.h"
#include "games/terraria.h"
#include "looks/look_pack.h"
#include "looks_base/skin_files.h"
#include "manifest/games.h"

namespace ubo::looks {

namespace fs = std::filesystem;

// The pointer parameter is never read; its type alone selects the overload. The record is built on
// the first call and shared afterwards. An unknown installed version is written as null, while the
// two ranges are omitted when absent.
const json::Record<JoinPackFacts>& json_record(const JoinPackFacts*) {
  static const auto record =
      json::Record<JoinPackFacts>("JoinPackFacts")
          .required("game", &JoinPackFacts::game)
          .required("appearanceId", &JoinPackFacts::appearance_id)
          .required("hasLook", &JoinPackFacts::has_look)
          .required("bundledVersion", &JoinPackFacts::bundled_version)
          .optional("installedVersion", &JoinPackFacts::installed_version, json::Absent::write_null)
          .optional("minecraftRange", &JoinPackFacts::minecraft_range, json::Absent::omit)
          .optional("neoforgeRange", &JoinPackFacts::neoforge_range, json::Absent::omit);
  return record;
}

const json::Record<JoinPackExport>& json_record(const JoinPackExport*) {
  static const auto record = json::Record<JoinPackExport>("JoinPackExport")
                                 .required("path", &JoinPackExport::path)
                                 .required("hasLook", &JoinPackExport::has_look);
  return record;
}

namespace {

Error no_join_pack(std::string_view game) { return fail("no join pack for {}", game); }

// Text already replaced is not searched again, because the view moves past each hit: {id}.png with
// id a1 gives a1.png even if the replacement contained the pattern. The pattern must not be empty,
// since an empty one is found at position 0 each time and the loop would not end.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  for (;;) {
    const std::size_t at = text.find(what);
    if (at == std::string_view::npos) return out.append(text);
    out.append(text.substr(0, at)).append(with);
    text.remove_prefix(at + what.size());
  }
}

}  // namespace

Result<std::vector<std::string_view>> join_pack_allowed_prefixes(std::string_view game) {
  const manifest::GameRow* row = manifest::find_game(game);
  // A game missing from the table and a game without prefixes get the same answer, so an empty
  // prefix list never reaches the path check.
  if (!row || row->join_prefixes.empty()) return no_join_pack(game);
  return std::vector<std::string_view>(row->join_prefixes.begin(), row->join_prefixes.end());
}

// Walks depth first in listing order and adds files only, so an empty folder leaves no trace in
// the pack. The prefix grows by one name a level: file c in subfolder b under prefix a becomes
// a/b/c, with forward slashes on each platform.
Status collect_folder_entries(const fs::path& folder, const std::string& prefix,
                              std::vector<JoinPackEntry>& entries) {
  auto listed = base::sorted_folder_entries(folder);
  // A subfolder that cannot be listed fails the whole walk, so a mod with missing parts is not
  // packed. Entries added before the failure remain in the vector, and callers must drop it.
  if (!listed) return fail("cannot read {}: {}", base::path_text(folder), listed.error());
  for (const fs::path& entry : *listed) {
    // Looks at the entry itself and not at a link's target; otherwise a linked folder would look
    // like a real one and be entered.
    const auto facts = base::entry_facts(entry, base::Follow::no_links);
    if (!facts) continue;
    const std::string zip_path = prefix + "/" + base::utf8_lossy(entry.filename().string());
    if (facts->kind == base::FileKind::folder) {
      UBO_TRY(collect_folder_entries(entry, zip_path, entries));
      continue;
    }
    // A link to a folder is never entered, so a link to an ancestor cannot loop the walk.
    if (facts->kind == base::FileKind::link && base::is_folder(entry)) continue;
    // A link to a file ends up here too and is packed under the link's own name.
    entries.push_back({zip_path, entry});
  }
  return {};
}

std::string minecraft_jar_name_version(std::string_view name) {
  // The length covers the six characters of the prefix and the four of the extension, so the
  // subtraction below cannot wrap. ubomc-1.2.jar has 13 characters, and the 3 from position 6 on
  // give 1.2.
  if (name.size() < 10 || !name.starts_with("ubomc-") || !name.ends_with(".jar")) return "";
  return std::string(name.substr(6, name.size() - 10));
}

Result<std::pair<std::vector<JoinPackEntry>, std::string>> join_pack_mod_entries(
    const games::ShippedMods& mods, std::string_view game) {
  using manifest::game::dontstarve, manifest::game::minecraft, manifest::game::stardew,
      manifest::game::terraria;
  std::vector<JoinPackEntry> entries;
  std::string version;
  // A mod folder lies in the pack under the name it is shipped with.
  auto shipped_folder = [](const fs::path& source, const manifest::GameRow& row) {
    // Only the last part of join_mod names the folder on disk; the whole of join_mod is its path
    // in the pack.
    return source / fs::path(row.join_mod).filename();
  };
  if (game == stardew.id) {
    UBO_ASSIGN_OR_RETURN(auto source, games::locate_stardew_mod_source(mods));
    const fs::path mod = shipped_folder(source, stardew);
    UBO_TRY(collect_folder_entries(mod, std::string(stardew.join_mod), entries));
    // An unreadable version becomes an empty text and does not stop the export; the same holds for
    // the other games below.
    version = games::read_smapi_manifest_version(mod / "manifest.json").value_or("");
  } else if (game == terraria.id) {
    UBO_ASSIGN_OR_RETURN(auto tmod, games::locate_terraria_mod_source(mods));
    version = games::read_tmod_build_version(tmod).value_or("");
    // Here join_mod is the full path of a single file, unlike the folder games, where it is a
    // prefix.
    entries.push_back({std::string(terraria.join_mod), tmod});
  } else if (game == minecraft.id) {
    UBO_ASSIGN_OR_RETURN(auto jar, games::minecraft::locate_minecraft_mod_jar(mods));
    const std::string name = base::utf8_lossy(jar.filename().string());
    version = minecraft_jar_name_version(name);
    // For this game join_mod is the folder and the jar keeps its own name. The jar is the only
    // entry, and join_pack_facts relies on finding it at the front.
    entries.push_back({fmt::format("{}/{}", minecraft.join_mod, name), jar});
  } else if (game == dontstarve.id) {
    UBO_ASSIGN_OR_RETURN(auto source, games::locate_dst_mod_source(mods));
    const fs::path mod = shipped_folder(source, dontstarve);
    UBO_TRY(collect_folder_entries(mod, std::string(dontstarve.join_mod), entries));
    version = games::read_dst_mod_version(mod / "modinfo.lua").value_or("");
  } else {
    return no_join_pack(game);
  }
  return std::pair{std::move(entries), std::move(version)};
}

Result<std::vector<JoinPackEntry>> join_pack_look_entries(const platform::AppContext& app,
                                                          std::string_view game,
                                                          std::string_view persona_id) {
  UBO_ASSIGN_OR_RETURN(auto skins, persona_skins_dir(app));
  const fs::path persona = skins / std::string(persona_id);
  // The pictures are named by the appearance id derived from the persona, the same id that
  // join_pack_facts reports.
  const std::string id = appearance_id(persona_id);
  std::vector<JoinPackEntry> entries;
  if (const manifest::GameRow* row = manifest::find_game(game)) {
    for (const manifest::SkinSlot& skin : row->skins) {
      fs::path source = persona / std::string(row->id) / std::string(skin.file);
      // A missing picture is left out. When none exists the list is empty, which the callers read
      // as a pack without a look.
      if (!base::is_file(source)) continue;
      entries.push_back({replace_all(skin.join_entry, "{id}", id), std::move(source)});
    }
  }
  // One file that fails the PNG check fails the whole call, so a pack is not made with only part
  // of the look.
  for (const JoinPackEntry& entry : entries) UBO_TRY(ensure_png_file(entry.source));
  return entries;
}

// Accepts ASCII paths with forward slashes that stay below an allowed prefix. The parts are
// checked before the prefixes, because a path such as mods/../x begins with an allowed text and
// still leads out of it.
bool join_pack_path_allowed(std::string_view path, const std::vector<std::string_view>& prefixes) {
  // The README lies at the top of the pack, outside the prefixes, so it is let through by its
  // exact name.
  if (path == "README.txt") return true;
  for (char c : path)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\\') return false;
  if (path.starts_with("/")) return false;
  std::string_view rest = path;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // An empty part comes from a doubled slash or one at the end, so a//b and a/ are both refused.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (std::string_view prefix : prefixes)
    if (path.starts_with(prefix)) return true;
  return false;
}

std::string join_readme_bytes(std::string_view readme) {
  // The UTF-8 byte order mark, by which Windows editors recognise the encoding.
  std::string out = "\xEF\xBB\xBF";
  // The worst case is a text of bare line feeds, each of which turns into two bytes, plus the
  // three bytes of the mark.
  out.reserve(readme.size() * 2 + 3);
  for (std::size_t i = 0; i < readme.size(); ++i) {
    const char c = readme[i];
    if (c == '\r' && i + 1 < readme.size() && readme[i + 1] == '\n') {
      out += "\r\n";
      // Steps over the line feed of a pair already written; otherwise it would be taken for a bare
      // one and the line break doubled. A carriage return standing alone is copied unchanged.
      ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

Result<JoinPackFacts> join_pack_facts(const platform::AppContext& app,
                                      const games::ShippedMods& mods, std::string_view game,
                                      std::string_view persona_id) {
  UBO_TRY(check_persona_id(persona_id));
  // Called for its error alone: an unsupported game is refused before any mod file is looked for.
  UBO_TRY(join_pack_allowed_prefixes(game));
  UBO_ASSIGN_OR_RETURN(auto mod, join_pack_mod_entries(mods, game));
  JoinPackFacts facts;
  facts.game = std::string(game);
  facts.bundled_version = std::move(mod.second);
  if (game == manifest::game::minecraft.id && !mod.first.empty()) {
    // The front entry is the jar, and the version ranges are read from it.
    auto ranges = games::minecraft::read_neoforge_dependency_ranges(mod.first.front().source);
    facts.minecraft_range = std::move(ranges.minecraft);
    facts.neoforge_range = std::move(ranges.neoforge);
  }
  UBO_ASSIGN_OR_RETURN(auto look, join_pack_look_entries(app, game, persona_id));
  facts.has_look = !look.empty();

  std::optional<std::string> saved;
  const auto dirs = games::load_game_dirs(app);
  // The saved folder goes to the detection as its override; without a saved one the detection
  // searches by itself.
  if (auto it = dirs.find(std::string(game)); it != dirs.end()) saved = it->second.game_dir;
  std::optional<games::DetectResult> detected;
  if (game == manifest::game::stardew.id) detected = games::stardew_detect(saved);
  if (game == manifest::game::terraria.id) detected = games::terraria_detect(saved);
  if (game == manifest::game::minecraft.id) detected = games::minecraft::minecraft_detect(saved);
  if (game == manifest::game::dontstarve.id) detected = games::dst_detect(saved);
  // When no mod version was detected the member stays empty and the JSON shows null.
  if (detected) facts.installed_version = detected->installed_mod_version;
  facts.appearance_id = appearance_id(persona_id);
  return facts;
}

Result<JoinPackExport> export_join_pack(const platform::AppContext& app,
                                        const games::ShippedMods& mods, const base::LogWriter& log,
                                        std::string_view game, std::string_view persona_id,
                                        std::string_view readme, const std::string& dest_path,
                                        const PackSteps& steps) {
  UBO_TRY(check_persona_id(persona_id));
  UBO_ASSIGN_OR_RETURN(auto prefixes, join_pack_allowed_prefixes(game));
  // Measures the text as given, before the mark and the longer line endings are added.
  if (readme.size() > max_join_readme_bytes) return Error{"README is too long"};
  UBO_ASSIGN_OR_RETURN(auto mod, join_pack_mod_entries(mods, game));
  UBO_ASSIGN_OR_RETURN(auto look, join_pack_look_entries(app, game, persona_id));
  const bool has_look = !look.empty();
  std::vector<JoinPackEntry> entries = std::move(mod.first);
  entries.insert(entries.end(), std::make_move_iterator(look.begin()),
                 std::make_move_iterator(look.end()));
  // Checks the complete list before the destination is written, so one refused path means no pack
  // at all.
  for (const JoinPackEntry& entry : entries)
    if (!join_pack_path_allowed(entry.zip_path, prefixes))
      return fail("not a join pack path: {}", entry.zip_path);

  const fs::path dest(dest_path);
  UBO_TRY(write_pack(dest, "README.txt", join_readme_bytes(readme), entries, steps));
  // The writer may be empty and is tested before use. The count covers mod and look files but not
  // the README, and the persona id is not logged.
  if (log)
    log("join", fmt::format("exported game={} files={} look={}", game, entries.size(), has_look));
  return JoinPackExport{base::path_text(dest), has_look};
}

}  // namespace ubo::looks
