// Background images of the launcher's look: private copies kept in the folder
// `appearance_bg` of the app data directory, named "bg_{seconds}.{ext}" by the copy and
// referred to by that name alone (the `backgroundImage` of an AppearanceConfig).
//
// Names that come back from the pages are checked before they are joined to the folder:
// empty ("no filename"; clearing an empty name does nothing), or holding "..", "/", "\",
// ":" or a NUL byte, or the bare "." ("invalid filename"), so every name that is used
// names an entry directly inside the folder. Each command creates the folder once its own
// checks have passed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "platform/framework/app_context.h"

namespace ubo::stores {

// The folder, created with its missing parents ("cannot resolve app data dir: {}",
// "cannot create bg dir: {}").
Result<std::filesystem::path> appearance_bg_dir(const platform::AppContext& app);

// Copies the picture at `source_path` into the folder and answers the new name. The
// extension is the source's, lower-cased: jpg, jpeg, png, webp or bmp; a source without one
// is refused ("copy background image: not an image"), and so is a folder ("copy background
// image: {the system's text}"), a pipe or a device ("... not a regular file": neither ever
// holds the read) and a file of more than 50 MiB ("... larger than 52428800 bytes"). A name already
// taken in the same second gets
// "_1", "_2", ... before the extension, so an earlier copy is never replaced, also by a copy
// running at the same time. Reads and writes files: run it off the thread that takes calls.
Result<std::string> appearance_set_background(const platform::AppContext& app,
                                              std::string_view source_path,
                                              std::int64_t now_seconds = base::now_seconds());

// The image's full path ("background image not found" when it is not in the folder).
Result<std::string> appearance_bg_path(const platform::AppContext& app, std::string_view filename);
// The image's bytes, unchanged (the command answers them as a binary reply). A link in the
// folder that leads out of it is not followed ("background image not found").
Result<std::string> appearance_bg_bytes(const platform::AppContext& app, std::string_view filename);
// Removes the image; a name that is not in the folder is no failure.
Status appearance_clear_background(const platform::AppContext& app, std::string_view filename);

}  // namespace ubo::stores
