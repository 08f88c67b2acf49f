/*
 * Copies imported friend looks from the store into the games' friends folders, removes them again,
 * and lists or deletes the store's entries. Placing and removing both take their folders from a
 * FriendTargetCache and their file names from friend_destination, so a removal looks exactly where
 * a placement would write. One cache serves one operation, because it does not notice folders that
 * appear later. Failures for single files become skipped lines or are passed over, and the rest of
 * the work goes on.
 */
#include "looks/friend_looks.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/file_tree.h"
#include "base/fs.h"
#include "base/text.h"
#include "looks/look_pack.h"
#include "looks_base/friend_look_files.h"
#include "manifest/games.h"

namespace ubo::looks {

namespace {

// Where a look's picture goes in one friend folder.
Folder friend_destination(const Folder& friends, std::string_view id, const LookSlot& slot) {
  const manifest::GameRow* game = manifest::find_game(slot.game);
  if (game && game->friend_folder) return friends / std::string(id) / std::string(slot.file);
  return friends / (std::string(id) + ".png");
}

void add_once(std::vector<std::string>& games, std::string_view game) {
  if (std::find(games.begin(), games.end(), game) == games.end()) games.emplace_back(game);
}

}  // namespace

const std::vector<Folder>& FriendTargetCache::friend_look_targets(std::string_view game) {
  for (const auto& [known, folders] : games_)
    if (known == game) return folders;
  std::vector<Folder> folders;
  for (const auto& target : skin_deploy_targets(app_, mods_, game))
    folders.push_back(target / "friends");
  // An empty list is stored as well, so a game without targets is not searched for again.
  games_.emplace_back(std::string(game), std::move(folders));
  // The reference holds only until the next call for a game not seen before: that call may make
  // the vector grow and move its elements.
  return games_.back().second;
}

PlacementOutcome place_friend_look(FriendTargetCache& cache, std::string_view appearance_id,
                                   const Folder& look_folder, SkinApplyResult& lines) {
  PlacementOutcome outcome;
  for (const auto& slot : look_slots) {
    const Folder source = look_folder / std::string(slot.game) / std::string(slot.file);
    // A look need not have a picture for each slot, so a missing one is no failure and leaves no
    // line.
    if (!base::is_file(source)) continue;
    const std::string label = fmt::format("friends/{} {}/{}", appearance_id, slot.game, slot.file);
    // A copy: the cache's list may grow while this one is walked.
    const std::vector<Folder> folders = cache.friend_look_targets(slot.game);
    if (folders.empty()) {
      lines.skipped.push_back(fmt::format("{} ({} dir not found)", label, slot.game));
      add_once(outcome.missing, slot.game);
      continue;
    }
    for (const auto& friends : folders) {
      const Folder destination = friend_destination(friends, appearance_id, slot);
      const std::string shown = base::path_text(destination);
      // The copy is tried only when the parent folder is there. A failure affects this destination
      // alone, and the look's other folders still get their copies.
      if (base::create_folders(destination.parent_path()) ||
          !base::copy_file_replacing(source, destination).ok()) {
        lines.skipped.push_back(fmt::format("{} (cannot write {})", label, shown));
        continue;
      }
      lines.deployed.push_back(fmt::format("{}{}{}", label, deployed_arrow, shown));
      // One successful copy is enough for the game to count as placed, even when other folders of
      // the same game end up in skipped.
      add_once(outcome.placed, slot.game);
    }
  }
  return outcome;
}

SkinApplyResult place_friend_looks(const platform::AppContext& app,
                                   const games::ShippedMods& mods) {
  SkinApplyResult lines;
  auto store = friend_looks_dir(app);
  if (!store) return lines;
  auto entries = base::sorted_folder_entries(*store);
  if (!entries) return lines;
  // Shared by all looks of this pass, so the target folders of a game are worked out once and not
  // once for each look.
  FriendTargetCache cache(app, mods);
  for (const auto& entry : *entries) {
    const std::string name = base::utf8_lossy(entry.filename().string());
    // Anything in the store that is not a folder named by a valid id is passed over without a
    // line.
    if (!check_appearance_id(name) || !base::is_folder(entry)) continue;
    place_friend_look(cache, name, entry, lines);
  }
  return lines;
}

void unplace_friend_look(FriendTargetCache& cache, std::string_view appearance_id) {
  // Goes through the slots without looking at the store, so it still works after the look's own
  // folder has been deleted. Slots that never had a picture are tried too.
  for (const auto& slot : look_slots) {
    const std::vector<Folder> folders = cache.friend_look_targets(slot.game);
    for (const auto& friends : folders) {
      const Folder destination = friend_destination(friends, appearance_id, slot);
      (void)base::remove_entry_or_empty_folder(destination);
      // Only an empty folder goes: one that still holds anything stays.
      if (destination.parent_path() != friends)
        (void)base::remove_empty_folder(destination.parent_path());
    }
  }
}

Result<std::vector<LookSummary>> list_friend_looks(const platform::AppContext& app) {
  UBO_ASSIGN_OR_RETURN(auto store, friend_looks_dir(app));
  std::vector<LookSummary> looks;
  auto entries = base::sorted_folder_entries(store);
  // A store that cannot be listed counts as having no looks, while an unresolved store path has
  // already returned its error above.
  if (!entries) return looks;
  for (const auto& entry : *entries) {
    std::string name = base::utf8_lossy(entry.filename().string());
    if (!check_appearance_id(name)) continue;
    auto text = base::read_regular_file_if_exists(entry / "manifest.json");
    // An entry without a readable manifest is left out, so one damaged look does not spoil the
    // list.
    if (!text || !*text || !base::is_valid_utf8(**text)) continue;
    auto manifest = read_manifest(**text);
    if (!manifest) continue;
    looks.push_back(LookSummary{std::move(name), std::move(manifest->display_name),
                                std::move(manifest->games), manifest->imported_at.value_or("")});
  }
  std::stable_sort(looks.begin(), looks.end(), [](const LookSummary& a, const LookSummary& b) {
    return a.imported_at > b.imported_at;
  });
  return looks;
}

Status remove_friend_look(const platform::AppContext& app, const games::ShippedMods& mods,
                          std::string_view appearance_id, const base::TreeFaults* faults) {
  // The id must pass before it becomes the last part of a folder that is deleted with everything
  // in it.
  UBO_TRY(check_appearance_id(appearance_id));
  UBO_ASSIGN_OR_RETURN(auto store, friend_looks_dir(app));
  const Folder folder = store / std::string(appearance_id);
  // A look already gone from the store is no error: its copies in the games are still cleared, so
  // a repeated call can finish the work.
  if (base::is_folder(folder))
    if (auto error = base::remove_tree_error(folder, faults))
      return fail("cannot remove the pack: {}", error.text());
  FriendTargetCache cache(app, mods);
  unplace_friend_look(cache, appearance_id);
  return {};
}

}  // namespace ubo::looks
