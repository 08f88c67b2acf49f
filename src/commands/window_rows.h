// The run-time window commands: open_phone, open_update_window, open_migration_window and
// phone_set_pin.
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_window_rows(CommandTable& table);

}  // namespace ubo::commands
