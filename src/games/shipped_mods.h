// Where the companion mods that the launcher ships are found: the resource folder's
// mods/<id> first, then, in development builds only, folders below the source tree fixed
// when the program was built; and where an install's log lines go.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/log.h"
#include "games/steam.h"
#include "platform/framework/app_context.h"

namespace ubo::platform {
class App;
}

namespace ubo::games {

struct ShippedMods {
  std::optional<Folder> resource_dir;     // none when it cannot be resolved
  std::optional<Folder> development_dir;  // development builds only
};

// The resource folder of the app, with the development folder given.
ShippedMods shipped_mods(const platform::AppContext& app, std::optional<Folder> development_dir);

// <resource>\mods\<id> when it passes `test`, else the first of `development_locations`
// (Windows-form paths relative to the development folder) that does.
std::optional<Folder> locate_shipped_mod(const ShippedMods& mods, std::string_view id,
                                         std::span<const std::string_view> development_locations,
                                         const FolderTest& test);

// The value of the first line of a shipped version.txt that, trimmed, starts with "version",
// then optional white space, "=" and a value that is not blank; none when no line has one.
std::optional<std::string> shipped_version(std::string_view version_txt);

// Writes `bytes` as a new file when nothing stands at `file` (links followed); an existing
// file is left as it is. 0, or the errno of the failure.
int write_file_if_missing(const Folder& file, std::string_view bytes);

// The launcher log, then the server log's system line.
struct InstallLog {
  base::LogWriter launcher;
  std::function<void(std::string_view)> server;

  void write(std::string_view tag, std::string_view message) const;
};

InstallLog install_log(platform::App& app);

}  // namespace ubo::games
