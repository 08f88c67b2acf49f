#include "commands/minecraft_rows.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/blocking_worker.h"
#include "commands/game_rows.h"
#include "games/minecraft/companion_sync.h"
#include "games/minecraft/discovery.h"
#include "games/minecraft/game_folder.h"
#include "games/minecraft/instance_store.h"

namespace ubo::commands {

void add_minecraft_rows(CommandTable& table) {
  // One game folder.
  table.sync(
      "minecraft_detect",
      [](std::optional<std::string> override_dir) {
        return games::minecraft::minecraft_detect(override_dir);
      },
      opt<std::string>("overrideDir"));
  table.task(
      "minecraft_install_mod",
      [](platform::App& app, std::optional<std::string> install_path) {
        return install_with_shipped_mods(app, [&](const games::ShippedMods& mods) {
          return games::minecraft::minecraft_install_mod(
              mods, games::minecraft::mc_instances_path(app), install_path);
        });
      },
      app(), opt<std::string>("installPath"));

  // The instances of every launcher, judged against the shipped jar (read through the
  // resource folder's door, whose refusal is the answer). A discovery that fails half way
  // answers an empty list; a folder whose name is not UTF-8 fails the answer rather than being
  // mangled.
  using games::minecraft::McInstanceList;
  const auto listing = [](platform::App& app,
                          const std::function<McInstanceList(const games::ShippedMods&)>& list)
      -> Result<McInstanceList> {
    UBO_ASSIGN_OR_RETURN(auto mods, launcher_shipped_mods(app));
    McInstanceList found =
        on_blocking_worker_or<McInstanceList>(app, McInstanceList{}, [&] { return list(mods); });
    UBO_TRY(games::minecraft::check_dirs_writable(found));
    return found;
  };
  table.task(
      "minecraft_instances",
      [listing](platform::App& app) {
        return listing(app, [&app](const games::ShippedMods& mods) {
          return games::minecraft::minecraft_instances(app, mods);
        });
      },
      app());
  table.task(
      "minecraft_instances_at",
      [listing](platform::App& app, std::string path) {
        return listing(app, [&path](const games::ShippedMods& mods) {
          return games::minecraft::minecraft_instances_at(mods, path);
        });
      },
      app(), arg<std::string>("path"));

  // The companion sync into every instance that carries the jar; the same answers as the
  // listings on a failure and for a folder whose name is not UTF-8.
  using Reports = std::vector<games::minecraft::McSyncReport>;
  table.task(
      "minecraft_sync",
      [](platform::App& app, std::optional<std::string> persona_id) -> Result<Reports> {
        UBO_ASSIGN_OR_RETURN(auto mods, launcher_shipped_mods(app));
        Reports reports = on_blocking_worker_or<Reports>(app, Reports{}, [&] {
          return games::minecraft::sync_minecraft_instances(app, mods, persona_id);
        });
        UBO_TRY(games::minecraft::check_dirs_writable(reports));
        return reports;
      },
      app(), opt<std::string>("personaId"));
}

}  // namespace ubo::commands
