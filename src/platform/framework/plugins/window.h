// The framework's built-in window commands, "plugin:window|...", on the window named by the
// "label" argument, else the caller's.
#pragma once

#include <memory>

#include "platform/framework/plugin.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_window_plugin();

}  // namespace ubo::platform
