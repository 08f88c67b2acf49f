#include "commands/log_rows.h"

#include <optional>
#include <string>

#include "shell/launcher_log.h"

namespace ubo::commands {

void add_log_rows(CommandTable& table) {
  // Never an error: every failure to read is the page's null.
  table.sync("launcher_log_tail",
             []() -> std::optional<std::string> { return shell::launcher_log_tail(); });
}

}  // namespace ubo::commands
