/*
 * Pushes a persona's stored pictures out to the games and collects report lines on the outcome.
 * apply_persona_skins walks the slots through deploy_skin_slot, which appends to the shared lines,
 * then adds the lines of place_friend_looks behind them. A slot that fails becomes a skipped line
 * and the next one still runs.
 */
#include "looks/skin_deploy.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "looks/friend_looks.h"
#include "looks/persona_skins.h"
#include "looks_base/skin_files.h"

namespace ubo::looks {

void deploy_skin_slot(DeployContext& context, std::string_view game, std::string_view file) {
  const auto source = context.persona_dir / std::string(game) / std::string(file);
  if (!base::path_exists(source)) return;
  const std::string label = fmt::format("{}/{}", game, file);
  // This comes before the copying because the targets receive the stored file itself; a picture
  // that cannot be made a PNG reaches no game.
  if (auto png = ensure_png_file(source); !png) {
    context.lines.skipped.push_back(fmt::format("{} ({})", label, png.error()));
    return;
  }
  const auto copies =
      copy_to_skin_targets(source, file, skin_deploy_targets(context.app, context.mods, game));
  for (const auto& destination : copies)
    context.lines.deployed.push_back(
        fmt::format("{}{}{}", label, deployed_arrow, base::path_text(destination)));
  if (!copies.empty()) return;
  // Looked up only to tell the reader where the copy was meant to go; no further copy is tried.
  const auto dir = game_skin_dir(context.app, game);
  context.lines.skipped.push_back(
      fmt::format("{} (target dir: {})", label, dir ? base::path_text(*dir) : "unresolved"));
}

Result<SkinApplyResult> apply_persona_skins(const platform::AppContext& app,
                                            const games::ShippedMods& mods,
                                            std::string_view persona_id) {
  UBO_TRY(check_persona_id(persona_id));
  UBO_ASSIGN_OR_RETURN(auto root, persona_skins_dir(app));
  SkinApplyResult lines;
  // The context holds lines by reference, so each slot writes straight into the value returned
  // below.
  DeployContext context{app, mods, root / std::string(persona_id), lines};
  if (!base::path_exists(context.persona_dir)) return lines;
  for (const auto& slot : deploy_slots) deploy_skin_slot(context, slot.game, slot.file);
  SkinApplyResult friends = place_friend_looks(app, mods);
  lines.deployed.insert(lines.deployed.end(), friends.deployed.begin(), friends.deployed.end());
  lines.skipped.insert(lines.skipped.end(), friends.skipped.begin(), friends.skipped.end());
  return lines;
}

}  // namespace ubo::looks
