/*
 * Makes a table plugin under the name "shell" and registers nothing on it.
 */
#include "platform/framework/plugins/shell.h"

#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_shell_plugin() { return std::make_unique<TablePlugin>("shell"); }

}  // namespace ubo::platform
