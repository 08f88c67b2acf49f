// Friend looks in the games: a look's pictures copied from the friend look store into the
// `friends` folder beside the companion's own skin in every folder that receives a game's
// skins, under the look's appearance id (<friends>\<id>.png for Minecraft and Terraria,
// <friends>\<id>\<file> for Stardew Valley), and taken out again; and the store's own
// commands: the imported looks listed newest first, and one removed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_tree.h"
#include "base/result.h"
#include "games/shipped_mods.h"
#include "looks/look_pack.h"
#include "looks/skin_targets.h"
#include "platform/framework/app_context.h"

namespace ubo::looks {

// The friend folders per game for one operation: worked out on the first request for a game
// (for Minecraft one instance discovery) and then served as they were.
class FriendTargetCache {
 public:
  FriendTargetCache(const platform::AppContext& app, games::ShippedMods mods)
      : app_(app), mods_(std::move(mods)) {}

  // <target>\friends for every skin_deploy_targets folder of the game (maybe none).
  const std::vector<Folder>& friend_look_targets(std::string_view game);

 private:
  const platform::AppContext& app_;
  games::ShippedMods mods_;
  std::vector<std::pair<std::string, std::vector<Folder>>> games_;
};

// The games into which at least one file was copied, and those without any friend folder;
// each once, in the order met.
struct PlacementOutcome {
  std::vector<std::string> placed;
  std::vector<std::string> missing;
};

// Copies each picture of the look folder into every friend folder of its game, adding
// "friends/{id} {game}/{file} → {destination}" to deployed, and "... (cannot write {dest})"
// or "... ({game} dir not found)" to skipped.
PlacementOutcome place_friend_look(FriendTargetCache& cache, std::string_view appearance_id,
                                   const Folder& look_folder, SkinApplyResult& lines);

// Places every look of the friend look store (folders named by an appearance id, in name
// order); empty lists when the store cannot be resolved or listed.
SkinApplyResult place_friend_looks(const platform::AppContext& app, const games::ShippedMods& mods);

// Deletes what placing the look put into the current friend folders (and the emptied
// Stardew <id> folders); every failure is passed over.
void unplace_friend_look(FriendTargetCache& cache, std::string_view appearance_id);

// The store's looks (folders named by an appearance id with a manifest that reads), by
// importedAt newest first (compared as text, so one without sorts last), ties in the
// listing's order (by name). An empty list when the store does not exist or cannot be
// listed; fails only when the app data folder cannot be resolved.
Result<std::vector<LookSummary>> list_friend_looks(const platform::AppContext& app);

// Deletes the look's folder when there is one ("cannot remove the pack: {}", the placed
// copies left then), then takes its copies out of the games; "invalid appearance id: {}"
// before anything else.
Status remove_friend_look(const platform::AppContext& app, const games::ShippedMods& mods,
                          std::string_view appearance_id, const base::TreeFaults* faults = nullptr);

}  // namespace ubo::looks
