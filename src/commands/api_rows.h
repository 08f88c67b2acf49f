// The API settings commands: api_config_get and api_config_save.
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_api_rows(CommandTable& table);

}  // namespace ubo::commands
