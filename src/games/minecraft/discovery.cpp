/*
 * Gathers the folders where Minecraft instances may lie and passes them as one list to a single
 * scan. The entry points differ in their roots: the collected ones, or one folder that the caller
 * names, which leaves saved folders and searches out. The flag of a root is true for saved,
 * remembered or named folders and false for the default and discovered ones.
 */
#include "games/minecraft/discovery.h"

#include "games/game_dirs.h"
#include "games/minecraft/game_folder.h"
#include "games/minecraft/instance_store.h"
#include "games/minecraft/launcher_roots.h"

namespace ubo::games::minecraft {

std::vector<McRoot> collect_minecraft_roots(const platform::AppContext& app, bool full) {
  std::vector<McRoot> roots;
  if (auto dir = default_minecraft_dir()) roots.push_back({*dir, false});
  // A store that cannot be loaded gives an empty map here, so discovery goes on with the other
  // roots.
  const auto saved = load_game_dirs(app);
  if (auto it = saved.find(std::string(game_id(Game::minecraft))); it != saved.end())
    roots.push_back({Folder(it->second.game_dir), true});
  for (const auto& added : load_mc_instance_dirs(mc_instances_path(app)))
    roots.push_back({Folder(added), true});
  for (auto& found : discover_launcher_roots(full)) roots.push_back({std::move(found), false});
  return roots;
}

std::vector<McInstance> discover_minecraft_instances(const platform::AppContext& app,
                                                     const ShippedMods& mods, bool full) {
  return scan_minecraft_roots(mods, collect_minecraft_roots(app, full)).instances;
}

McInstanceList minecraft_instances(const platform::AppContext& app, const ShippedMods& mods) {
  return scan_minecraft_roots(mods, collect_minecraft_roots(app, true));
}

McInstanceList minecraft_instances_at(const ShippedMods& mods, const std::string& path) {
  return scan_minecraft_roots(mods, {McRoot{Folder(path), true}});
}

}  // namespace ubo::games::minecraft
