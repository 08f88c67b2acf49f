// The single-instance plugin: a second launch hands its command line and working folder to
// the running launcher (single_instance.h) and ends with 0; one that finds the app data folder
// held by a launcher that does not take it, or that cannot make the folder or take its lock,
// prints why on standard error and ends with 1, before any window. `lock_faults` (a test seam)
// reaches the open of the lock file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "platform/framework/plugin.h"

namespace ubo::platform {

std::unique_ptr<Plugin> make_single_instance_plugin(std::vector<std::string> args,
                                                    std::filesystem::path cwd,
                                                    base::FileFaults lock_faults = {});

}  // namespace ubo::platform
