/*
 * Registers four synchronous commands that forward to the shell functions with the app; only
 * get_close_behavior answers a value.
 */
#include "commands/close_rows.h"

#include <string>

#include "base/log.h"
#include "shell/close_behavior.h"

namespace ubo::commands {

void add_close_rows(CommandTable& table) {
  table.sync(
      "close_exit", [](platform::App& app) { shell::close_exit(app); }, app());
  // The log writer is handed over as a function, so the shell code decides whether and when a line
  // is written.
  table.sync(
      "close_to_tray",
      [](platform::App& app) { shell::close_to_tray(app, base::write_launcher_log); }, app());
  table.sync(
      "get_close_behavior", [](platform::App& app) { return shell::get_close_behavior(app); },
      app());
  table.sync(
      "set_close_behavior",
      [](platform::App& app, std::string behavior) { shell::set_close_behavior(app, behavior); },
      app(), arg<std::string>("behavior"));
}

}  // namespace ubo::commands
