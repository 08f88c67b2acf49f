// The commands of the companion personas: list, save, delete, and the active persona.
#pragma once

#include "commands/dispatcher.h"
#include "stores/personas.h"

namespace ubo::commands {

void add_persona_rows(CommandTable& table);
// The same rows with the clock that stamps saved personas (a test seam).
void add_persona_rows(CommandTable& table, stores::PersonaClock now);

}  // namespace ubo::commands
