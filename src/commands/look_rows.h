// The commands of the companion looks: the persona skin store (store, upload, status), the
// deployment of a persona's skins with every friend look, and the quiz share card. All run
// synchronously on the main thread.
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_look_rows(CommandTable& table);

}  // namespace ubo::commands
