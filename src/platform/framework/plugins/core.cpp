/*
 * Assembles the core plugins in a fixed order and gives three of them the same resource table.
 */
#include "platform/framework/plugins/core.h"

#include <utility>

#include "platform/framework/plugins/event.h"
#include "platform/framework/plugins/image.h"
#include "platform/framework/plugins/menu.h"
#include "platform/framework/plugins/path.h"
#include "platform/framework/plugins/resources.h"
#include "platform/framework/plugins/tray.h"
#include "platform/framework/plugins/webview.h"

namespace ubo::platform {

std::vector<std::unique_ptr<Plugin>> make_core_plugins(AppFacts facts) {
  // This local reference ends on return, so the plugins' copies of the pointer keep the table
  // alive.
  auto resources = std::make_shared<Resources>();
  std::vector<std::unique_ptr<Plugin>> out;
  // `facts` is moved from here and must not be read further down.
  out.push_back(make_app_plugin(std::move(facts)));
  out.push_back(make_event_plugin());
  out.push_back(make_image_plugin(resources));
  out.push_back(make_menu_plugin(resources));
  out.push_back(make_path_plugin());
  out.push_back(make_resources_plugin(resources));
  out.push_back(make_tray_plugin());
  out.push_back(make_webview_plugin());
  return out;
}

}  // namespace ubo::platform
