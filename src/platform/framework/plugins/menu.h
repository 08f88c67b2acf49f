// The menu plugin: menus and their items that pages make, kept as resources of the run.
// Windows of this desktop have no menu bar, and it shows no native menus.
#pragma once

#include <memory>

#include "platform/framework/plugin.h"
#include "platform/framework/plugins/resources.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_menu_plugin(std::shared_ptr<Resources> res);

}  // namespace ubo::platform
