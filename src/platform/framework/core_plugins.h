// The framework's own plugins that pages call, beside "window" (plugins.h): "app",
// "event", "image", "menu", "path", "resources", "tray" and "webview".
//
// They act on what this desktop holds: application facts, events to the pages, images and
// menus kept as resources of the run, path text and the application's folders, and the
// windows' web views. A command that cannot act on this desktop (a native menu popping up,
// developer tools, tray icons of the pages' own) is rejected with
// "{command} is not available on this desktop".
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/plugin.h"
#include "platform/framework/plugins.h"

namespace ubo::platform {

// The version of this framework, and the name of the app plugin's query of it.
inline constexpr std::string_view framework_version = "1.0.0";
inline constexpr std::string_view framework_version_command = "ui_framework_version";

struct AppFacts {
  std::string name;     // the product name
  std::string version;  // the application version
};

std::vector<std::unique_ptr<Plugin>> make_core_plugins(AppFacts facts);

// Gives each command a handler that rejects the call with
// "{command} is not available on this desktop".
void add_unavailable(TablePlugin& plugin, std::initializer_list<std::string_view> commands);

}  // namespace ubo::platform
