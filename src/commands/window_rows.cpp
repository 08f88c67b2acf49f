/*
 * Registers the run-time window commands: rows that open a window are tasks and pass on the app
 * alone, while the pin row is synchronous and also passes a flag.
 */
#include "commands/window_rows.h"

#include "shell/runtime_windows.h"

namespace ubo::commands {

void add_window_rows(CommandTable& table) {
  table.task(
      "open_phone", [](platform::App& app) { return shell::open_phone(app); }, app());
  table.task(
      "open_update_window", [](platform::App& app) { return shell::open_update_window(app); },
      app());
  table.task(
      "open_migration_window", [](platform::App& app) { return shell::open_migration_window(app); },
      app());
  table.sync("phone_set_pin", shell::phone_set_pin, app(), arg<bool>("pinned"));
}

}  // namespace ubo::commands
