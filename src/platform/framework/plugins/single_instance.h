// The single-instance plugin: a second launch hands its command line and working folder to
// the running launcher (single_instance.h) and ends with 0; one that finds the app data folder
// held by a launcher that does not take it prints why on standard error and ends with 1.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/framework/plugin.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_single_instance_plugin(std::vector<std::string> args,
                                                    std::filesystem::path cwd);

}  // namespace ubo::platform
