#include "platform/system/folder_lock.h"

#include <fcntl.h>

#include <cerrno>

namespace ubo::platform {

Result<std::optional<FolderLock>> FolderLock::try_claim(const std::filesystem::path& folder,
                                                        std::string_view lock_name,
                                                        const base::FileFaults* faults) {
  const std::filesystem::path file = folder / lock_name;
  auto cannot = [&file](const std::string& why) {
    return fail("cannot take the lock {}: {}", file.string(), why);
  };
  if (int injected = faults && faults->inject ? faults->inject(base::FileStep::create) : 0)
    return cannot(base::os_error_text(injected));
  // Not through a link: O_CREAT would make the file wherever a dangling one points. Only its
  // owner may open it, so nobody else can take the claim away.
  base::File fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.is_open()) return cannot(base::os_error_text(errno));
  if (auto error = base::lock_exclusively(fd, base::LockWait::no_wait)) {
    if (error.code() == EWOULDBLOCK) return std::optional<FolderLock>();
    return cannot(error.text());
  }
  return std::optional(FolderLock(std::move(fd)));
}

namespace {

// How a folder is claimed: alone and waiting, alone if it is free now, or shared and waiting.
enum class Claim { waiting, if_free, shared };

// A lock on the folder's own open file; a File that is not open when the claim is if_free and
// another holds the folder.
Result<base::File> lock_folder(const std::filesystem::path& folder, Claim claim) {
  auto opened = base::open_folder(folder);
  if (!opened) return fail("cannot open {}: {}", folder.string(), opened.error().text());
  const base::FileError error =
      claim == Claim::shared
          ? base::lock_shared(*opened)
          : base::lock_exclusively(
                *opened, claim == Claim::waiting ? base::LockWait::wait : base::LockWait::no_wait);
  if (error) {
    if (claim == Claim::if_free && error.code() == EWOULDBLOCK) return base::File();
    return fail("cannot lock {}: {}", folder.string(), error.text());
  }
  return std::move(*opened);
}

}  // namespace

Result<FolderLock> FolderLock::claim_shared_waiting(const std::filesystem::path& folder) {
  UBO_ASSIGN_OR_RETURN(auto fd, lock_folder(folder, Claim::shared));
  return FolderLock(std::move(fd));
}

Result<FolderLock> FolderLock::claim_waiting(const std::filesystem::path& folder) {
  UBO_ASSIGN_OR_RETURN(auto fd, lock_folder(folder, Claim::waiting));
  return FolderLock(std::move(fd));
}

Result<std::optional<FolderLock>> FolderLock::claim_if_free(const std::filesystem::path& folder) {
  UBO_ASSIGN_OR_RETURN(auto fd, lock_folder(folder, Claim::if_free));
  if (!fd.is_open()) return std::optional<FolderLock>();
  return std::optional(FolderLock(std::move(fd)));
}

}  // namespace ubo::platform
