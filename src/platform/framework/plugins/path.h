// The path plugin: text operations on the platform's paths, and the application's folders.
#pragma once

#include <memory>

#include "platform/framework/plugin.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_path_plugin();

}  // namespace ubo::platform
