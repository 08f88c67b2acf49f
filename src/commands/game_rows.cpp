#include "commands/game_rows.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "games/bg3.h"
#include "games/dst.h"
#include "games/game_dirs.h"
#include "games/shipped_files.h"
#include "games/sims3.h"
#include "games/sims3_launch.h"
#include "games/sims4.h"
#include "games/stardew.h"
#include "games/terraria.h"
#include "platform/framework/plugins/opener.h"
#include "updates/sync_state.h"

namespace ubo::commands {

// Development builds also take shipped mods from the source tree.
games::ShippedMods launcher_shipped_mods(const platform::App& app) {
#ifdef UBO_GAMES_DEV_DIR
  return games::shipped_mods(app, std::filesystem::path(UBO_GAMES_DEV_DIR));
#else
  return games::shipped_mods(app, std::nullopt);
#endif
}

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
  // The Sims installs read the pack in the resource folder, so they are tasks that wait for
  // the settle of interrupted applies.
  table.task(
      "sims4_install_mod",
      [](platform::App& app, std::optional<std::string> install_path) {
        updates::wait_for_apply_recovery(app);
        return games::sims4_install_mod(launcher_shipped_mods(app), games::install_log(app),
                                        install_path);
      },
      app(), opt<std::string>("installPath"));

  // Stardew Valley.
  table.sync(
      "stardew_detect",
      [](std::optional<std::string> override_dir) { return games::stardew_detect(override_dir); },
      opt<std::string>("overrideDir"));
  table.sync(
      "stardew_install_mod",
      [](platform::App& app, std::optional<std::string> install_path) {
        return games::stardew_install_mod(launcher_shipped_mods(app), install_path);
      },
      app(), opt<std::string>("installPath"));
  table.sync("stardew_cp_path", [] { return games::stardew_cp_path(); });
  table.sync("stardew_get_skin_dir", [] { return games::stardew_get_skin_dir(); });
  table.sync(
      "stardew_read_asset",
      [](std::string asset_path, std::optional<std::string> game_dir) {
        return games::stardew_read_asset(asset_path, game_dir);
      },
      arg<std::string>("assetPath"), opt<std::string>("gameDir"));
  table.sync(
      "stardew_save_sprite_ext",
      [](platform::App& app, std::string json) {
        return games::stardew_save_sprite_ext(app.path().download_dir(), json);
      },
      app(), arg<std::string>("json"));
  table.sync(
      "stardew_save_sprite_sheet",
      [](platform::App& app, std::vector<std::uint8_t> data) {
        return games::stardew_save_sprite_sheet(app.path().download_dir(), data);
      },
      app(), arg<std::vector<std::uint8_t>>("data"));

  // The Sims 3.
  table.sync(
      "sims3_detect",
      [](std::optional<std::string> override_dir) { return games::sims3_detect(override_dir); },
      opt<std::string>("overrideDir"));
  table.task(
      "sims3_install_mod",
      [](platform::App& app, std::optional<std::string> install_path) {
        updates::wait_for_apply_recovery(app);
        return games::sims3_install_mod(launcher_shipped_mods(app), games::install_log(app),
                                        install_path);
      },
      app(), opt<std::string>("installPath"));
  table.task(
      "sims3_manual_install",
      [](platform::App& app) {
        updates::wait_for_apply_recovery(app);
        return games::sims3_manual_install(launcher_shipped_mods(app));
      },
      app());
  table.sync(
      "sims3_launch",
      [](platform::App& app, std::optional<std::string> exe_path) {
        return games::sims3_launch(games::install_log(app), exe_path);
      },
      app(), opt<std::string>("exePath"));

  // Don't Starve Together, Terraria and Baldur's Gate 3.
  table.sync(
      "dst_detect",
      [](std::optional<std::string> override_dir) { return games::dst_detect(override_dir); },
      opt<std::string>("overrideDir"));
  table.sync(
      "dst_install_mod",
      [](platform::App& app, std::optional<std::string> install_path) {
        return games::dst_install_mod(launcher_shipped_mods(app), install_path);
      },
      app(), opt<std::string>("installPath"));
  table.sync(
      "terraria_detect",
      [](std::optional<std::string> override_dir) { return games::terraria_detect(override_dir); },
      opt<std::string>("overrideDir"));
  table.sync(
      "terraria_install_mod",
      [](platform::App& app, std::optional<std::string> install_path) {
        return games::terraria_install_mod(launcher_shipped_mods(app), install_path);
      },
      app(), opt<std::string>("installPath"));
  table.sync("terraria_open_skin_dir",
             [] { return games::terraria_open_skin_dir(platform::launch_detached); });
  table.sync(
      "terraria_read_asset",
      [](std::string asset_path, std::optional<std::string> game_dir) {
        return games::terraria_read_asset(asset_path, game_dir);
      },
      arg<std::string>("assetPath"), opt<std::string>("gameDir"));
  table.sync(
      "terraria_save_sprite_sheet",
      [](platform::App& app, std::vector<std::uint8_t> data) {
        return games::terraria_save_sprite_sheet(app.path().download_dir(), data);
      },
      app(), arg<std::vector<std::uint8_t>>("data"));
  table.sync(
      "bg3_detect",
      [](std::optional<std::string> override_dir) { return games::bg3_detect(override_dir); },
      opt<std::string>("overrideDir"));
  table.sync(
      "bg3_install_mod",
      [](platform::App& app, std::optional<std::string> install_path) {
        return games::bg3_install_mod(launcher_shipped_mods(app), games::install_log(app),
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
