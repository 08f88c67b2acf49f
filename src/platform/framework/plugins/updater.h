// The updater plugin: the signed updater, which keeps its settings object.
#pragma once

#include <memory>

#include "base/json.h"
#include "platform/framework/plugin.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_updater_plugin(json::Value settings);

}  // namespace ubo::platform
