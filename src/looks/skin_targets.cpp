/*
 * Works out which folders receive a game's skins. game_skin_dir gives the single folder,
 * preferring a saved game folder to a searched or default one where it consults the saved ones;
 * skin_deploy_targets asks the Minecraft instances first and falls back on that single folder.
 */
#include "looks/skin_targets.h"

#include "games/game_dirs.h"
#include "games/minecraft/discovery.h"
#include "games/minecraft/game_folder.h"
#include "games/steam.h"
#include "games/terraria.h"
#include "manifest/games.h"

namespace ubo::looks {

namespace {

// The saved folders are loaded anew on each call, so a newly saved one counts from the next call.
std::optional<Folder> saved_game_dir(const platform::AppContext& app, std::string_view game) {
  auto dirs = games::load_game_dirs(app);
  auto found = dirs.find(std::string(game));
  if (found == dirs.end()) return std::nullopt;
  return Folder(found->second.game_dir);
}

}  // namespace

const json::Record<SkinApplyResult>& json_record(const SkinApplyResult*) {
  static const auto record = json::Record<SkinApplyResult>("SkinApplyResult")
                                 .required("deployed", &SkinApplyResult::deployed)
                                 .required("skipped", &SkinApplyResult::skipped);
  return record;
}

std::optional<Folder> game_skin_dir(const platform::AppContext& app, std::string_view game) {
  using manifest::game::minecraft, manifest::game::stardew, manifest::game::terraria;
  if (game == stardew.id) {
    auto dir = saved_game_dir(app, stardew.id);
    if (!dir) dir = games::find_stardew_game_dir();
    if (!dir) return std::nullopt;
    return games::skin_folder_in(*dir, stardew);
  }
  if (game == terraria.id) {
    // No saved folder is consulted for this game, only the search.
    auto dir = games::find_tmodloader_dir();
    if (!dir) return std::nullopt;
    return games::skin_folder_in(*dir, terraria);
  }
  if (game == minecraft.id) {
    auto root = saved_game_dir(app, minecraft.id);
    if (!root) root = games::minecraft::default_minecraft_dir();
    if (!root) return std::nullopt;
    // The root may be the parent of a .minecraft folder, so it is resolved before the skin folder
    // is added to it.
    return games::skin_folder_in(games::minecraft::resolve_dot_minecraft(*root), minecraft);
  }
  return std::nullopt;
}

std::vector<Folder> skin_deploy_targets(const platform::AppContext& app,
                                        const games::ShippedMods& mods, std::string_view game) {
  std::vector<Folder> out;
  if (game == manifest::game::minecraft.id) {
    for (const auto& instance : games::minecraft::discover_minecraft_instances(app, mods, false))
      if (instance.ubo_version && instance.fit != games::minecraft::McFit::no)
        out.push_back(games::skin_folder_in(instance.dir, manifest::game::minecraft));
    // One qualifying instance is enough to leave the general folder out, so it is never added
    // beside instances.
    if (!out.empty()) return out;
  }
  if (auto dir = game_skin_dir(app, game)) out.push_back(std::move(*dir));
  return out;
}

}  // namespace ubo::looks
