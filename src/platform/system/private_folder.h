// A folder that only this user can change, for files that are checked and then used (an
// installer that is verified and then started). The system's shared temporary folder is
// writable by every user, so a folder made there under a known name may already exist and
// belong to someone else, who could swap a file between its check and its use.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace ubo::platform {

// Makes `folder` (and its missing parents) when missing, the folder itself only for this
// user. Fails with a text naming the folder when it is not a real folder (a link, a file),
// belongs to another user, or lets other users write in it.
Status ensure_private_folder(const std::filesystem::path& folder);
// The checks of ensure_private_folder on a folder that must already exist.
Status check_private_folder(const std::filesystem::path& folder);

}  // namespace ubo::platform
