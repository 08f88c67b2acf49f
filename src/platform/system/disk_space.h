// The free space of the file system that holds a path, so that a large write can be refused
// before it begins instead of failing half way.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace ubo::platform {

struct DiskSpace {
  std::uint64_t available = 0;  // bytes that an unprivileged writer can still take
  std::uint64_t volume = 0;     // tells file systems apart: equal for paths on the same one
};

// The file system of `path`, or of its nearest existing parent when `path` does not exist
// yet. An error with the system's text when neither can be examined.
Result<DiskSpace> disk_space(const std::filesystem::path& path);

}  // namespace ubo::platform
