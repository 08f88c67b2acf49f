// Where the companion mods that the launcher ships are found: the resource folder's
// mods/<id> first, then, in development builds only, folders below the source tree fixed
// when the program was built; where an install's log lines go; and what every install does
// before it writes: it holds the folder it works in and clears away what an install cut off
// half way left there.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file_tree.h"
#include "base/fs.h"
#include "base/log.h"
#include "games/steam.h"
#include "platform/framework/app_context.h"
#include "platform/system/folder_lock.h"
#include "services/resource_pass.h"

namespace ubo::platform {
class App;
}

namespace ubo::games {

// Test seam: the hooks that an install's file writes and folder work reach; none by default.
struct InstallFaults {
  const base::FileFaults* files = nullptr;
  const base::TreeFaults* folders = nullptr;
};

struct ShippedMods {
  std::optional<Folder> resource_dir;     // none when it cannot be resolved
  std::optional<Folder> development_dir;  // development builds only
  // The resource folder's door, held while the mods are read (tests that make their own
  // folders hold none).
  std::optional<services::ResourcePass> pass;
};

// The resource folder of the app, read under `pass`, with the development folder given.
ShippedMods shipped_mods(const platform::AppContext& app, services::ResourcePass pass,
                         std::optional<Folder> development_dir);

// <resource>\mods\<id> when it passes `test`, else the first of `development_locations`
// (Windows-form paths relative to the development folder) that does.
std::optional<Folder> locate_shipped_mod(const ShippedMods& mods, std::string_view id,
                                         std::span<const std::string_view> development_locations,
                                         const FolderTest& test);

// The value of the first line of a shipped version.txt that, trimmed, starts with "version",
// then optional white space, "=" and a value that is not blank; none when no line has one.
std::optional<std::string> shipped_version(std::string_view version_txt);

// Writes `bytes` whole as a new file when nothing stands at `file` (links followed: a link
// that leads nowhere yet is written through); whatever stands there stays. The error has the
// system's text.
Status write_file_if_missing(const Folder& file, std::string_view bytes,
                             const base::FileFaults* faults);

// Holds `folder` against the installs of other launchers for as long as the answer lives
// (waiting while another holds it), then removes what an install cut off half way left in it
// beside the entries named `names` (base::remove_leftover_temporaries). The error is the
// system's text of the claim.
Result<platform::FolderLock> claim_install_folder(const Folder& folder,
                                                  std::span<const std::string_view> names,
                                                  const base::TreeFaults* faults);

// The launcher log, then the server log's system line.
struct InstallLog {
  base::LogWriter launcher;
  std::function<void(std::string_view)> server;

  void write(std::string_view tag, std::string_view message) const;
};

InstallLog install_log(platform::App& app);

}  // namespace ubo::games
