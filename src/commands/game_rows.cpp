#include "commands/game_rows.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "games/game_dirs.h"
#include "games/shipped_files.h"
#include "games/sims4.h"

namespace ubo::commands {

namespace {

// Development builds also take shipped mods from the source tree.
games::ShippedMods launcher_shipped_mods(const platform::App& app) {
#ifdef UBO_GAMES_DEV_DIR
  return games::shipped_mods(app, std::filesystem::path(UBO_GAMES_DEV_DIR));
#else
  return games::shipped_mods(app, std::nullopt);
#endif
}

}  // namespace

void add_game_rows(CommandTable& table) {
  table.sync(
      "game_dir_get_all", [](platform::App& app) { return games::game_dir_get_all(app); }, app());
  table.sync(
      "game_dir_save",
      [](platform::App& app, std::string game, std::string game_dir, std::string source) {
        return games::game_dir_save(app, game, game_dir, source);
      },
      app(), arg<std::string>("game"), arg<std::string>("gameDir"), arg<std::string>("source"));

  table.sync(
      "sims4_detect",
      [](std::optional<std::string> override_dir) { return games::sims4_detect(override_dir); },
      opt<std::string>("overrideDir"));
  table.sync(
      "sims4_install_mod",
      [](platform::App& app, std::optional<std::string> install_path) {
        return games::sims4_install_mod(launcher_shipped_mods(app), games::install_log(app),
                                        install_path);
      },
      app(), opt<std::string>("installPath"));

  table.sync(
      "verify_install_files",
      [](platform::App& app, std::vector<std::string> games) {
        return games::verify_install_files(app, games);
      },
      app(), arg<std::vector<std::string>>("games"));
}

}  // namespace ubo::commands
