// The webview plugin: each window holds one web view under its own label, filling its
// client area.
#pragma once

#include <memory>

#include "platform/framework/plugin.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_webview_plugin();

}  // namespace ubo::platform
