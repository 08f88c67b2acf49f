// The app plugin: facts about the application and this framework.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/framework/plugin.h"

namespace ubo::platform {

// The version of this framework, and the name of the app plugin's query of it.
inline constexpr std::string_view framework_version = "1.0.0";
inline constexpr std::string_view framework_version_command = "ui_framework_version";

struct AppFacts {
  std::string name;     // the product name
  std::string version;  // the application version
};

std::unique_ptr<Plugin> make_app_plugin(AppFacts facts);

}  // namespace ubo::platform
