// The command of the launcher log: "launcher_log_tail", the end of `launcher.log` for the
// pages (a string, or null when there is no log to read).
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_log_rows(CommandTable& table);

}  // namespace ubo::commands
