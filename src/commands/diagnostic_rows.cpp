#include "commands/diagnostic_rows.h"

namespace ubo::commands {

void add_diagnostic_rows(CommandTable& table) { (void)table; }

}  // namespace ubo::commands
