// Where the companion mods read their skins from on this machine: one folder per game
// (game_skin_dir) and the folders that receive a game's skins (skin_deploy_targets: every
// Minecraft instance with the companion jar that can run it, else the one folder); and
// SkinApplyResult, the two line lists in which deployments report what went where.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "games/shipped_mods.h"
#include "platform/framework/app_context.h"

namespace ubo::looks {

using Folder = std::filesystem::path;

// The arrow between a source and the path that received it (U+2192, a space each side).
inline constexpr std::string_view deployed_arrow = " \u2192 ";

struct SkinApplyResult {
  std::vector<std::string> deployed;
  std::vector<std::string> skipped;
};
const json::Record<SkinApplyResult>& json_record(const SkinApplyResult*);

// stardew: <saved folder, else the Steam one>\Mods\[CP] Ubo\assets; terraria: <tModLoader
// folder>\UBO; minecraft: <saved root, else the default folder>\.minecraft\ubomc when that
// .minecraft is a folder, else <root>\ubomc; none for any other game or when no folder is
// known. A saved folder is taken as it is, existing or not. Creates nothing.
std::optional<Folder> game_skin_dir(const platform::AppContext& app, std::string_view game);

// minecraft: <instance>\ubomc of every instance of the quick discovery with the companion jar
// and a fit other than "no", in discovery order; when none qualifies, and for every other
// game, the game_skin_dir if there is one. Creates nothing.
std::vector<Folder> skin_deploy_targets(const platform::AppContext& app,
                                        const games::ShippedMods& mods, std::string_view game);

}  // namespace ubo::looks
