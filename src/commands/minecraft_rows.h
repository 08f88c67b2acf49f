// The Minecraft commands: the detect and install of one game folder (synchronous, on the
// main thread), and the listings of instances and the companion sync, whose work runs on a
// blocking worker and answers an empty value when it fails unexpectedly.
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_minecraft_rows(CommandTable& table);

}  // namespace ubo::commands
