// The tray plugin: the tray of this desktop holds the launcher's own icon only
// (tray.h), so the pages' tray commands are not available.
#pragma once

#include <memory>

#include "platform/framework/plugin.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_tray_plugin();

}  // namespace ubo::platform
