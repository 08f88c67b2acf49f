#include "commands/program_table.h"

namespace ubo::commands {

// Each feature area adds its builder here as its commands land.
std::vector<RowBuilder> program_rows() { return {}; }

}  // namespace ubo::commands
