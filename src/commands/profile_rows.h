// The commands of the player profiles: the list, the three reads, and the save, delete and
// activation that announce the active profile as "profile-changed".
#pragma once

#include "commands/dispatcher.h"
#include "stores/profiles.h"

namespace ubo::commands {

void add_profile_rows(CommandTable& table);

// The same rows with the times taken from `now` (tests fix the clock with it).
void add_profile_rows_with_clock(CommandTable& table, stores::ProfileClock now);

}  // namespace ubo::commands
