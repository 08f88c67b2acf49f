// Which shipped items the launcher's resource folder lacks for a set of games: the core
// service's executable, each game server's executable and each game's companion mod folder.
// It only looks.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "games/steam.h"
#include "platform/framework/app_context.h"
#include "services/resource_pass.h"

namespace ubo::games {

// "sidecar:core", then per game in the given order "sidecar:{game}" and "mods:{game}"; a
// game with a content pack (manifest/games.h) is passed over.
std::vector<std::string> missing_shipped_files(const Folder& resource_dir,
                                               const std::vector<std::string>& games);

// As above in the app's resource folder, read under the door's pass; "cannot resolve
// resource dir: {}".
Result<std::vector<std::string>> verify_install_files(const platform::AppContext& app,
                                                      const services::ResourcePass& pass,
                                                      const std::vector<std::string>& games);

}  // namespace ubo::games
