#include "platform/framework/plugins/decoration.h"

#include "platform/framework/app.h"
#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

Status create_overlay_titlebar(App& app, const std::string& label) {
  auto w = app.window(label);
  if (!w) return fail("window not found: {}", label);
  return w->set_overlay_title_bar(true);
}

std::unique_ptr<Plugin> make_decoration_plugin() {
  auto p = std::make_unique<TablePlugin>("decorum");
  // The snap-layout overlay belongs to the maximise button of another desktop.
  add_unavailable(*p, {"show_snap_overlay"});
  return p;
}

}  // namespace ubo::platform
