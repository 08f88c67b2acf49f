/*
 * Finds a shipped mod folder, reads its version text and does the groundwork that installs share.
 * An install locates its mod first, then claims the folder it writes in, and keeps that claim
 * until its writes are done.
 */
#include "games/shipped_mods.h"

#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "services/core_service.h"

namespace ubo::games {

ShippedMods shipped_mods(const platform::AppContext& app, services::ResourcePass pass,
                         std::optional<Folder> development_dir) {
  ShippedMods mods;
  mods.pass = std::move(pass);
  // A resource folder that cannot be resolved is no error here: the member stays empty and the
  // search goes on with the development folders.
  if (auto dir = app.path().resource_dir()) mods.resource_dir = *dir;
  mods.development_dir = std::move(development_dir);
  return mods;
}

std::optional<Folder> locate_shipped_mod(const ShippedMods& mods, std::string_view id,
                                         std::span<const std::string_view> development_locations,
                                         const FolderTest& test) {
  if (mods.resource_dir) {
    Folder shipped = *mods.resource_dir / "mods" / std::string(id);
    if (test(shipped)) return shipped;
  }
  if (mods.development_dir) {
    for (auto location : development_locations) {
      Folder candidate = base::join_windows_path(*mods.development_dir, location);
      if (test(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> shipped_version(std::string_view version_txt) {
  // take_line cuts the line off the front, so the loop ends with the text. "version = 1.4.2" gives
  // "1.4.2"; "versions=2" is passed over because "s" stands where "=" is needed; "version=" has no
  // value, so later lines are still tried.
  while (!version_txt.empty()) {
    std::string_view line = base::trim_unicode(base::take_line(version_txt));
    if (line.substr(0, 7) == "version") {
      line = base::trim_unicode(line.substr(7));
      if (!line.empty() && line.front() == '=') {
        std::string_view value = base::trim_unicode(line.substr(1));
        if (!value.empty()) return std::string(value);
      }
    }
  }
  return std::nullopt;
}

Status write_file_if_missing(const Folder& file, std::string_view bytes,
                             const base::FileFaults* faults) {
  UBO_TRY(
      base::write_whole_file(file, bytes, {.faults = faults, .existing = base::AtTarget::keep}));
  return {};
}

Result<platform::FolderLock> claim_install_folder(const Folder& folder,
                                                  std::span<const std::string_view> names,
                                                  const base::TreeFaults* faults) {
  // The claim must come before the removal: without it, temporaries that another launcher's
  // running install still uses could be deleted. The caller has to keep the returned lock for as
  // long as it writes.
  UBO_ASSIGN_OR_RETURN(auto claim, platform::FolderLock::claim_waiting(folder));
  base::remove_leftover_temporaries(folder, names, faults);
  return claim;
}

void InstallLog::write(std::string_view tag, std::string_view message) const {
  // Either target may be empty and is then skipped.
  if (launcher) launcher(tag, message);
  if (server) server(message);
}

InstallLog install_log(platform::App& app) {
  // The server writer holds a reference to `app`, so the log must not outlive it.
  return InstallLog{base::write_launcher_log,
                    [&app](std::string_view text) { services::note_server_log(app, text); }};
}

}  // namespace ubo::games
