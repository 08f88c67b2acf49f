// The commands of the core service and the game server: core_status, start_core,
// stop_core, restart_core, server_status, start_server, stop_server, restart_server and
// server_boot_timeout.
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_service_rows(CommandTable& table);

}  // namespace ubo::commands
