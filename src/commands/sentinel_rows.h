// The session sentinel's commands: sentinel_previous_session and sentinel_mark_handled.
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_sentinel_rows(CommandTable& table);

}  // namespace ubo::commands
