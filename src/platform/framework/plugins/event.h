// The event plugin: pages listen to events and emit them to all windows or to one.
#pragma once

#include <memory>

#include "platform/framework/plugin.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_event_plugin();

}  // namespace ubo::platform
