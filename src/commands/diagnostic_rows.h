// The commands of the diagnostics view: the environment report and its saved text, the game
// log collection, the check of a folder the user picked, and the network self-test.
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_diagnostic_rows(CommandTable& table);

}  // namespace ubo::commands
