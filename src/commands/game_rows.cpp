/*
 * Fills a command table with the game commands, each row tying a name to a small lambda and to the
 * bindings that feed its parameters. Detects, asset reads and sprite saves go straight to a games
 * function as sync rows. The installs go through install_with_shipped_mods, which calls
 * launcher_shipped_mods first and runs the inner lambda only once the shipped mods are in hand.
 * The check of installed files enters the resource folder itself, since it needs the pass but not
 * the mods.
 */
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
#include "updates/channel_steps.h"

namespace ubo::commands {

// Development builds also take shipped mods from the source tree.
Result<games::ShippedMods> launcher_shipped_mods(platform::App& app) {
  // A refusal returns from here with the door's error, so shipped_mods is called only with a pass
  // in hand. The caller decides what the error becomes: a result record for an install, the
  // command's own error elsewhere.
  UBO_ASSIGN_OR_RETURN(auto pass, updates::enter_resource_folder(app));
#ifdef UBO_GAMES_DEV_DIR
  // The pass is moved into the mods because as a local it would end with this function, before the
  // caller has read a single file.
  return games::shipped_mods(app, std::move(pass), std::filesystem::path(UBO_GAMES_DEV_DIR));
#else
  return games::shipped_mods(app, std::move(pass), std::nullopt);
#endif
}

// Bindings match the lambda's parameters by position, and the quoted names are the keys of the
// call's arguments, such as gameDir for game_dir. opt goes with std::optional parameters and arg
// with plain ones, so a change to a lambda's signature needs the same change in its bindings.
void add_game_rows(CommandTable& table) {
  table.sync(
      "game_dir_get_all", [](platform::App& app) { return games::game_dir_get_all(app); }, app());
  // Three of the parameters are strings, so swapping two bindings still compiles: with gameDir and
  // source exchanged, the folder would be saved as the source.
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
  // Every install reads the shipped mods through the resource folder's door, so it is a task.
  table.task(
      "sims4_install_mod",
      [](platform::App& app, std::optional<std::string> install_path) {
        // The inner lambda holds app and install_path by reference. That works because
        // install_with_shipped_mods calls it before returning and keeps no copy; on a refusal it
        // is not called at all, so no install log is made either.
        return install_with_shipped_mods(app, [&](const games::ShippedMods& mods) {
          return games::sims4_install_mod(mods, games::install_log(app), install_path);
        });
      },
      app(), opt<std::string>("installPath"));

  // Stardew Valley.
  table.sync(
      "stardew_detect",
      [](std::optional<std::string> override_dir) { return games::stardew_detect(override_dir); },
      opt<std::string>("overrideDir"));
  table.task(
      "stardew_install_mod",
      [](platform::App& app, std::optional<std::string> install_path) {
        // This install takes no log, like those of Don't Starve Together and Terraria; the Sims
        // and Baldur's Gate 3 installs are handed one.
        return install_with_shipped_mods(app, [&](const games::ShippedMods& mods) {
          return games::stardew_install_mod(mods, install_path);
        });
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
  // The download folder is looked up on each call and passed in, so the games function needs no
  // App of its own.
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
        return install_with_shipped_mods(app, [&](const games::ShippedMods& mods) {
          return games::sims3_install_mod(mods, games::install_log(app), install_path);
        });
      },
      app(), opt<std::string>("installPath"));
  // Unlike the install rows, this one answers a ManualInstallInfo, which install_with_shipped_mods
  // cannot produce, so a refusal reaches the page as an error. The return type is spelled out
  // because the macro's early return and the final one may differ in type, which lambda deduction
  // does not accept.
  table.task(
      "sims3_manual_install",
      [](platform::App& app) -> Result<games::ManualInstallInfo> {
        UBO_ASSIGN_OR_RETURN(auto mods, launcher_shipped_mods(app));
        return games::sims3_manual_install(mods);
      },
      app());
  // Launching needs no shipped mods and so never meets the door, which lets it stay a sync row.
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
  table.task(
      "dst_install_mod",
      [](platform::App& app, std::optional<std::string> install_path) {
        return install_with_shipped_mods(app, [&](const games::ShippedMods& mods) {
          return games::dst_install_mod(mods, install_path);
        });
      },
      app(), opt<std::string>("installPath"));
  table.sync(
      "terraria_detect",
      [](std::optional<std::string> override_dir) { return games::terraria_detect(override_dir); },
      opt<std::string>("overrideDir"));
  table.task(
      "terraria_install_mod",
      [](platform::App& app, std::optional<std::string> install_path) {
        return install_with_shipped_mods(app, [&](const games::ShippedMods& mods) {
          return games::terraria_install_mod(mods, install_path);
        });
      },
      app(), opt<std::string>("installPath"));
  // The function that opens the folder is passed in as an argument, so the choice of
  // launch_detached is made here and not in the Terraria code.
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
  table.task(
      "bg3_install_mod",
      [](platform::App& app, std::optional<std::string> install_path) {
        return install_with_shipped_mods(app, [&](const games::ShippedMods& mods) {
          return games::bg3_install_mod(mods, games::install_log(app), install_path);
        });
      },
      app(), opt<std::string>("installPath"));

  table.task(
      "verify_install_files",
      [](platform::App& app, std::vector<std::string> games) -> Result<std::vector<std::string>> {
        // The pass stays a local here and is lent to the check, so it lives until the check has
        // returned its list.
        UBO_ASSIGN_OR_RETURN(auto pass, updates::enter_resource_folder(app));
        // The parameter named games does not get in the way of the namespace: lookup of a name
        // before :: ignores variables.
        return games::verify_install_files(app, pass, games);
      },
      app(), arg<std::vector<std::string>>("games"));
}

}  // namespace ubo::commands
