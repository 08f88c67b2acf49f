// The row builders of the program's command table, one per feature area.
#pragma once

#include <vector>

#include "commands/dispatcher.h"

namespace ubo::commands {

std::vector<RowBuilder> program_rows();

}  // namespace ubo::commands
