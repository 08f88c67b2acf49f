// The framework's own plugins that pages call, beside "window" (window.h): "app", "event",
// "image", "menu", "path", "resources", "tray" and "webview".
//
// They act on what this desktop holds: application facts, events to the pages, images and
// menus kept as resources of the run, path text and the application's folders, and the
// windows' web views. A command that cannot act on this desktop (a native menu popping up,
// developer tools, tray icons of the pages' own) is rejected with
// "{command} is not available on this desktop".
#pragma once

#include <memory>
#include <vector>

#include "platform/framework/plugin.h"
#include "platform/framework/plugins/app.h"

namespace ubo::platform {

// All of them, in that order; image, menu and resources share one table of resources.
std::vector<std::unique_ptr<Plugin>> make_core_plugins(AppFacts facts);

}  // namespace ubo::platform
