// The commands of the companion looks: the persona skin store (store, upload, status), the
// deployment of a persona's skins with every friend look, the quiz share card, look packs
// out and in, the friend looks listed and removed, and join packs described and written.
// All run synchronously on the main thread.
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_look_rows(CommandTable& table);

}  // namespace ubo::commands
