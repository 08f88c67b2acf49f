/*
 * Makes a folder if needed and then judges whatever stands at its path, so a folder just made and
 * one found there pass the same checks.
 */
#include "platform/system/private_folder.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace ubo::platform {

Status ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!folder.parent_path().empty()) std::filesystem::create_directories(folder.parent_path(), ec);
  // EEXIST is no failure here, since the check below decides whether what exists will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Error{fmt::format("cannot create {}: {}", folder.string(), base::os_error_text(errno))};
  return check_private_folder(folder);
}

Status check_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  // lstat does not follow a link, so even a link to a good folder fails the S_ISDIR test.
  if (::lstat(folder.c_str(), &st) != 0)
    return Error{fmt::format("cannot read {}: {}", folder.string(), base::os_error_text(errno))};
  if (!S_ISDIR(st.st_mode)) return Error{fmt::format("{} is not a folder", folder.string())};
  if (st.st_uid != ::geteuid())
    return Error{fmt::format("{} belongs to another user", folder.string())};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error{fmt::format("{} can be written by other users", folder.string())};
  return {};
}

}  // namespace ubo::platform
