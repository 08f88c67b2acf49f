#include "looks/skin_targets.h"

#include "games/game_dirs.h"
#include "games/minecraft/discovery.h"
#include "games/minecraft/game_folder.h"
#include "games/steam.h"
#include "games/terraria.h"

namespace ubo::looks {

namespace {

std::optional<Folder> saved_game_dir(const platform::AppContext& app, const std::string& game) {
  auto dirs = games::load_game_dirs(app);
  auto found = dirs.find(game);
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
  if (game == "stardew") {
    auto dir = saved_game_dir(app, "stardew");
    if (!dir) dir = games::find_stardew_game_dir("Stardew Valley");
    if (!dir) return std::nullopt;
    return *dir / "Mods" / "[CP] Ubo" / "assets";
  }
  if (game == "terraria") {
    auto dir = games::find_tmodloader_dir();
    if (!dir) return std::nullopt;
    return *dir / "UBO";
  }
  if (game == "minecraft") {
    auto root = saved_game_dir(app, "minecraft");
    if (!root) root = games::minecraft::default_minecraft_dir();
    if (!root) return std::nullopt;
    return games::minecraft::resolve_dot_minecraft(*root) / "ubomc";
  }
  return std::nullopt;
}

std::vector<Folder> skin_deploy_targets(const platform::AppContext& app,
                                        const games::ShippedMods& mods, std::string_view game) {
  std::vector<Folder> out;
  if (game == "minecraft") {
    for (const auto& instance : games::minecraft::discover_minecraft_instances(app, mods, false))
      if (instance.ubo_version && instance.fit != games::minecraft::McFit::no)
        out.push_back(instance.dir / "ubomc");
    if (!out.empty()) return out;
  }
  if (auto dir = game_skin_dir(app, game)) out.push_back(std::move(*dir));
  return out;
}

}  // namespace ubo::looks
