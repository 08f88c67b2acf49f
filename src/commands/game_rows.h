// The commands of game integration: the confirmed game folders, each game's detect and
// install, and the check of shipped files. All run synchronously on the main thread; the
// detects and installs never answer an error (their records say what went wrong).
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_game_rows(CommandTable& table);

}  // namespace ubo::commands
