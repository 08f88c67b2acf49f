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

Result<FolderLock> FolderLock::claim_waiting(const std::filesystem::path& folder) {
  base::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot open {}: {}", folder.string(), base::os_error_text(errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      return fail("cannot lock {}: {}", folder.string(), base::os_error_text(errno));
  }
  return FolderLock(std::move(fd));
}

}  // namespace ubo::platform
