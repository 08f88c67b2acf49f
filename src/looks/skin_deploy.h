// apply_persona_skins: all four stored skins of one persona copied into the games' skin
// folders (each first made a PNG in the store), then every friend look placed; the answer
// says line by line what went where and what was skipped and why.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "games/shipped_mods.h"
#include "looks/skin_targets.h"
#include "manifest/games.h"
#include "platform/framework/app_context.h"

namespace ubo::looks {

struct DeployContext {
  const platform::AppContext& app;
  const games::ShippedMods& mods;
  std::filesystem::path persona_dir;  // <persona_skins>\<personaId>
  SkinApplyResult& lines;
};

// The deploy order by game, which the status answer shares.
using DeploySlot = manifest::GameSkinSlot;
inline constexpr const auto& deploy_slots =
    manifest::skin_slots_of<manifest::game::minecraft, manifest::game::stardew,
                            manifest::game::terraria>;

// One slot: nothing when the persona never stored it; else "{game}/{file} → {dest}" per
// copy, or one skipped line: "{label} ({ensure_png_file's error})" or "{label} (target dir:
// {game_skin_dir, or "unresolved"})".
void deploy_skin_slot(DeployContext& context, std::string_view game, std::string_view file);

// Fails only with "invalid persona id: {}" or "cannot resolve app data dir: {}". A persona
// without a skin folder gets two empty lists, and no friend look is placed then.
Result<SkinApplyResult> apply_persona_skins(const platform::AppContext& app,
                                            const games::ShippedMods& mods,
                                            std::string_view persona_id);

}  // namespace ubo::looks
