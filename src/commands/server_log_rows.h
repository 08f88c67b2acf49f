// The server-log commands: server_logs_get, server_logs_clear and server_log_system.
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_server_log_rows(CommandTable& table);

}  // namespace ubo::commands
