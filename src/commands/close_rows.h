// The close-behaviour commands: get_close_behavior, set_close_behavior, close_exit and
// close_to_tray.
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_close_rows(CommandTable& table);

}  // namespace ubo::commands
