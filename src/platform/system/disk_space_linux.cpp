/*
 * Climbs from the path to the nearest ancestor that stat can examine, then asks statvfs for its
 * free space.
 */
#include "platform/system/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "base/fs.h"

namespace ubo::platform {

Result<DiskSpace> disk_space(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  struct stat st {};
  // Only a missing part of the path sends the look-up further up.
  while (::stat(at.c_str(), &st) != 0) {
    // Saved at once, because the path operations below may change errno.
    const int error = errno;
    std::filesystem::path parent = at.parent_path();
    // A bare relative name such as "data" has an empty parent, so the climb goes on at the working
    // directory.
    if (parent.empty() && at.is_relative() && at != ".") parent = ".";
    if ((error != ENOENT && error != ENOTDIR) || parent.empty() || parent == at)
      return Error{base::os_error_text(error)};
    at = std::move(parent);
  }
  struct statvfs vfs {};
  if (::statvfs(at.c_str(), &vfs) != 0) return Error{base::os_error_text(errno)};
  return DiskSpace{static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                   static_cast<std::uint64_t>(st.st_dev)};
}

}  // namespace ubo::platform
