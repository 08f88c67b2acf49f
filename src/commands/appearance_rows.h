// The commands of the launcher's look: appearance themes per scope, the theme export and
// the background images (whose bytes are answered as a binary reply, not as JSON). The copy
// of a picked picture is a task whose read runs on a blocking worker; the rest are
// synchronous.
#pragma once

#include "commands/dispatcher.h"

namespace ubo::commands {

void add_appearance_rows(CommandTable& table);

}  // namespace ubo::commands
