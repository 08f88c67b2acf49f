/*
 * Checks the resource folder for the core executable and then, game by game, for a server
 * executable and a mod folder with something in it. Each lack adds one tagged text to the answer,
 * so an empty list means that nothing was found missing. Only the failure to resolve the resource
 * folder itself is an error.
 */
#include "games/shipped_files.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "manifest/games.h"
#include "platform/framework/shell_service.h"
#include "services/core_service.h"

namespace ubo::games {

namespace {

Folder shipped_executable(const Folder& resource_dir, std::string_view name) {
  return resource_dir / (std::string(name) + std::string(platform::shipped_executable_suffix));
}

// A folder that cannot be listed counts as empty, so an absent and an unreadable mod folder are
// both reported as missing.
bool has_an_entry(const Folder& dir) {
  const auto entries = base::list_folder(dir, base::ListOrder::as_stored);
  return entries && !entries->empty();
}

}  // namespace

std::vector<std::string> missing_shipped_files(const Folder& resource_dir,
                                               const std::vector<std::string>& games) {
  std::vector<std::string> missing;
  if (!base::path_exists(shipped_executable(resource_dir, services::core_sidecar)))
    missing.push_back("sidecar:core");
  for (const auto& game : games) {
    const manifest::GameRow* row = manifest::find_game(game);
    // A game's pack brings its server and its mod.
    if (row && !row->pack_roots.empty()) continue;
    // An identifier without a row has no known server name, so it gets no "sidecar:" entry. Its
    // own text then serves as the folder name, and it can add "mods:{game}" at most.
    if (row && !base::path_exists(shipped_executable(resource_dir, row->server)))
      missing.push_back(fmt::format("sidecar:{}", game));
    const std::string folder = row ? std::string(row->shipped_mods) : game;
    // An identifier that is not a plain name names no shipped folder: it is never joined.
    const bool plain = base::is_plain_name(folder) && folder != ".";
    // A name that is not plain is reported as missing without a look at the disk. "." has its own
    // test because it would lead to the mods folder itself.
    if (!plain || !has_an_entry(resource_dir / "mods" / folder))
      missing.push_back(fmt::format("mods:{}", game));
  }
  return missing;
}

Result<std::vector<std::string>> verify_install_files(const platform::AppContext& app,
                                                      const services::ResourcePass&,
                                                      const std::vector<std::string>& games) {
  auto dir = app.path().resource_dir();
  if (!dir) return fail("cannot resolve resource dir: {}", dir.error());
  return missing_shipped_files(*dir, games);
}

}  // namespace ubo::games
