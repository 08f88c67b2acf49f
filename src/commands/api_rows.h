// The API settings commands: api_config_get and api_config_save, each of which makes the
// proxy fields it answers the process-wide proxy setting.
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_api_rows(CommandTable& table);

}  // namespace ubo::commands
