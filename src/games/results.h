// What every game's detect and install commands answer: the game identifiers, DetectResult
// (where the game or its user folder is and in what state the companion mod is there, with
// each game's own members in its own order), InstallResult (a tagged record: "kind" first)
// and MissingDep. The key orders, the members written as null and the members left out
// are part of what the pages read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace ubo::games {

enum class Game { sims3, sims4, terraria, dontstarve, bg3, stardew, minecraft };

// The identifier of the game's row in the table of games (manifest/games.h).
std::string_view game_id(Game game);

// A mod that the companion needs and that is not installed. `url` is left out when there is
// none.
struct MissingDep {
  std::string unique_id;
  std::string name;
  std::optional<std::string> url;
};
const json::Record<MissingDep>& json_record(const MissingDep*);

struct DetectResult {
  explicit DetectResult(Game g) : game(g) {}

  Game game;
  std::optional<std::string> game_dir;
  bool already_installed = false;
  std::optional<std::string> installed_mod_version;
  std::optional<std::uint64_t> installed_mod_size;
  std::optional<std::uint64_t> installed_mod_time;
  // The Sims 3 and 4: why the game would not load the mod; left out when nothing.
  std::optional<std::string> load_check;
  // Terraria (tModLoader), Minecraft (NeoForge).
  bool loader_present = false;
  // Stardew Valley.
  bool smapi_present = false;
  // Baldur's Gate 3 (left out when empty), Stardew Valley (always written).
  std::vector<MissingDep> missing_deps;
};

void write_detect_result(json::Writer& w, const DetectResult& r);

struct InstallResult {
  enum class Kind { ok, game_not_found, loader_missing, copy_failed };

  static InstallResult ok(std::vector<std::string> installed,
                          std::optional<std::string> skin_dir = std::nullopt,
                          std::vector<MissingDep> missing_deps = {});
  static InstallResult game_not_found();
  static InstallResult loader_missing(std::string game_dir, std::string loader);
  static InstallResult copy_failed(std::string reason);

  Kind kind = Kind::game_not_found;
  std::vector<std::string> installed;
  std::optional<std::string> skin_dir;
  std::vector<MissingDep> missing_deps;
  std::string game_dir;  // loaderMissing
  std::string loader;    // loaderMissing
  std::string reason;    // copyFailed
};

void write_install_result(json::Writer& w, const InstallResult& r);

}  // namespace ubo::games

namespace ubo::json {

template <>
struct Codec<games::DetectResult> {
  static void write(Writer& w, const games::DetectResult& v) { games::write_detect_result(w, v); }
};

template <>
struct Codec<games::InstallResult> {
  static void write(Writer& w, const games::InstallResult& v) { games::write_install_result(w, v); }
};

}  // namespace ubo::json
