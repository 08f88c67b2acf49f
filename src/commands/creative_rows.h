// The commands of the creative sessions: list, get, save, rename, delete and fork
// sessions, and store and read back their pictures.
#pragma once

#include "commands/dispatcher.h"
#include "creative/creative_sessions.h"

namespace ubo::commands {

void add_creative_rows(CommandTable& table);
// The same rows with the clock that stamps sessions and names pictures (a test seam).
void add_creative_rows(CommandTable& table, creative::SessionClock now);

}  // namespace ubo::commands
