#include "commands/diagnostic_rows.h"

#include <string>

#include "commands/game_rows.h"
#include "diagnostics/env_report.h"
#include "diagnostics/log_collector.h"
#include "diagnostics/net_selftest.h"
#include "diagnostics/report_file.h"

namespace ubo::commands {

void add_diagnostic_rows(CommandTable& table) {
  // The environment report, the saved report file and the network self-test.
  table.sync(
      "diagnostic_env", [](platform::App& app) { return diagnostics::diagnostic_env(app); }, app());
  table.sync(
      "diagnostic_save",
      [](platform::App& app, std::string text, std::string stamp) {
        return diagnostics::diagnostic_save(app, text, stamp);
      },
      app(), arg<std::string>("text"), arg<std::string>("stamp"));
  table.task(
      "net_selftest", [](platform::App& app) { return diagnostics::net_selftest(app); }, app());
  // The game log collection and the check of a folder the user picked for a game.
  // The logs are collected also while the resource folder's door refuses (a folder an undo
  // could not finish is when they are needed): the Minecraft instances are then judged
  // without the shipped jar.
  table.task(
      "game_logs_collect",
      [](platform::App& app) {
        auto mods = launcher_shipped_mods(app);
        return diagnostics::game_logs_collect(app, mods ? *mods : games::ShippedMods{});
      },
      app());
  table.sync(
      "game_dir_check_logs",
      [](std::string game, std::string game_dir) {
        return diagnostics::game_dir_check_logs(game, game_dir);
      },
      arg<std::string>("game"), arg<std::string>("gameDir"));
}

}  // namespace ubo::commands
