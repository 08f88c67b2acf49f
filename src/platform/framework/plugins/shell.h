// The shell plugin: the child processes of the shipped services (shell_service.h); their
// commands come with the local services, so the plugin itself answers none.
#pragma once

#include <memory>

#include "platform/framework/plugin.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_shell_plugin();

}  // namespace ubo::platform
