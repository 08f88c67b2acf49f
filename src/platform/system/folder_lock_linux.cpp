#include "platform/system/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace ubo::platform {

Result<std::optional<FolderLock>> FolderLock::try_claim(const std::filesystem::path& folder,
                                                        std::string_view lock_name) {
  const std::filesystem::path file = folder / lock_name;
  // Not through a link: O_CREAT would make the file wherever a dangling one points. Only its
  // owner may open it, so nobody else can take the claim away.
  base::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail("cannot open {}: {}", file.string(), base::os_error_text(errno));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional(FolderLock(std::move(fd)));
    if (errno == EWOULDBLOCK) return std::optional<FolderLock>();
    if (errno != EINTR)
      return fail("cannot lock {}: {}", file.string(), base::os_error_text(errno));
  }
}

namespace {

// A lock on the folder's own descriptor; no descriptor (-1) when `wait` is false and another
// holds it.
Result<base::Fd> lock_folder(const std::filesystem::path& folder, bool wait) {
  base::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot open {}: {}", folder.string(), base::os_error_text(errno));
  while (::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (!wait && errno == EWOULDBLOCK) return base::Fd();
    if (errno != EINTR)
      return fail("cannot lock {}: {}", folder.string(), base::os_error_text(errno));
  }
  return fd;
}

}  // namespace

Result<FolderLock> FolderLock::claim_waiting(const std::filesystem::path& folder) {
  UBO_ASSIGN_OR_RETURN(auto fd, lock_folder(folder, true));
  return FolderLock(std::move(fd));
}

Result<std::optional<FolderLock>> FolderLock::claim_if_free(const std::filesystem::path& folder) {
  UBO_ASSIGN_OR_RETURN(auto fd, lock_folder(folder, false));
  if (fd.get() < 0) return std::optional<FolderLock>();
  return std::optional(FolderLock(std::move(fd)));
}

}  // namespace ubo::platform
