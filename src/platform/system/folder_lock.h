// A folder claimed by one process: an exclusive advisory lock (flock) on a file in it. The
// claim lasts while the FolderLock lives and ends with the process however it ends, so a
// crashed launcher leaves no claim behind; child processes do not inherit it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace ubo::platform {

class FolderLock {
 public:
  // Claims `folder` through the file `lock_name` in it (created when missing, never
  // written). nullopt when another process holds the claim; "cannot take the lock {file}:
  // {system's text}" when the file cannot be opened or locked (a folder or a link at its
  // name, a missing folder, a file this user may not open). The open of the file is the
  // create step of `faults`.
  static Result<std::optional<FolderLock>> try_claim(const std::filesystem::path& folder,
                                                     std::string_view lock_name,
                                                     const base::FileFaults* faults = nullptr);

  // Claims `folder` itself (a lock on the folder's own descriptor, so nothing is made in
  // it), waiting while another process holds that claim: for short work in folders that
  // other programs own, which two launchers must not do at once. An error with the system's
  // text when the folder cannot be opened or locked. A second claim of the same folder in
  // one process waits too, so a caller claims a folder once.
  static Result<FolderLock> claim_waiting(const std::filesystem::path& folder);

  // The same claim of `folder` itself, without waiting: nullopt while another holds it (in
  // this process too), for work that must give way to a running holder.
  static Result<std::optional<FolderLock>> claim_if_free(const std::filesystem::path& folder);

  // A shared claim of `folder` itself, for reading what the claim of claim_waiting changes:
  // any number of shared claims are held at once (in this process too), and none beside a
  // claim of claim_waiting, so each waits while the other kind is held. An error with the
  // system's text when the folder cannot be opened or locked.
  static Result<FolderLock> claim_shared_waiting(const std::filesystem::path& folder);

  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&&) noexcept = default;

 private:
  explicit FolderLock(base::File file) : file_(std::move(file)) {}
  base::File file_;  // closing the last handle of the open file ends the claim
};

}  // namespace ubo::platform
