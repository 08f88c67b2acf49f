/*
 * Builds the "tray" plugin with a rejecting handler for each listed command, so `handle` still
 * returns true for them and the page gets a reason.
 */
#include "platform/framework/plugins/tray.h"

#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_tray_plugin() {
  auto p = std::make_unique<TablePlugin>("tray");
  add_unavailable(*p, {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template",
                       "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                       "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  return p;
}

}  // namespace ubo::platform
