#include "commands/sentinel_rows.h"

#include "shell/sentinel.h"

namespace ubo::commands {

void add_sentinel_rows(CommandTable& table) {
  // The report, or null; neither command ever rejects.
  table.sync("sentinel_previous_session", &shell::sentinel_previous_session, app());
  table.sync("sentinel_mark_handled", &shell::sentinel_mark_handled, app());
}

}  // namespace ubo::commands
