#include "commands/log_rows.h"

#include <optional>
#include <string>

#include "base/log.h"

namespace ubo::commands {

void add_log_rows(CommandTable& table) {
  // Never an error: every failure to read is the page's null.
  table.sync("launcher_log_tail",
             []() -> std::optional<std::string> { return base::launcher_log_tail(); });
}

}  // namespace ubo::commands
