// The image plugin: RGBA images that pages make or decode (PNG, JPEG and WebP, from bytes or
// from a file), kept as resources of the run.
#pragma once

#include <memory>

#include "platform/framework/plugin.h"
#include "platform/framework/plugins/resources.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_image_plugin(std::shared_ptr<Resources> res);

}  // namespace ubo::platform
