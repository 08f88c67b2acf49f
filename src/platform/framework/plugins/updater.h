// The updater plugin: the signed updater, which keeps its settings object. Its commands
// (check, download, install, download_and_install) are not available on this desktop; the
// launcher's own update commands are the update path.
#pragma once

#include <memory>

#include "base/json.h"
#include "platform/framework/plugin.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_updater_plugin(json::Value settings);

}  // namespace ubo::platform
