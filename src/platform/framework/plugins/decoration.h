// The window decoration plugin: the overlay title bar of a window.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/framework/plugin.h"

namespace ubo::platform {

// The overlay title bar of a window ("window.overlay" faults make it fail).
std::unique_ptr<Plugin> make_decoration_plugin();
Status create_overlay_titlebar(App& app, const std::string& label);

}  // namespace ubo::platform
