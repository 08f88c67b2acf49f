/*
 * Searches the user's folders and then the drives for folders named ".minecraft", limited in depth
 * and by one budget of folders to open. walk_minecraft_roots picks the roots,
 * walk_for_minecraft_dirs opens each one, and walk_open descends from there. walked_minecraft_dirs
 * keeps the latest result for calls that accept an earlier walk.
 */
#include "games/minecraft/folder_walk.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include "base/text.h"
#include "games/minecraft/records.h"
#include "games/steam.h"
#include "platform/folders/drives.h"
#include "platform/folders/known_folders.h"
#include "platform/system/environment.h"

namespace ubo::games::minecraft {

namespace {

// Compared with the result of walk_name, so these must be lower case. They are skipped at every
// depth, not just at a drive's root.
constexpr std::array<std::string_view, 11> skipped_names = {
    "windows",      "appdata",       "recovery",           "perflogs",
    "msocache",     "steamapps",     "programdata",        "windowsapps",
    "node_modules", "program files", "program files (x86)"};

std::mutex walk_cache_lock;
// None until a first walk has finished. An empty list is a result too, and quick calls reuse it.
std::optional<std::vector<Folder>> walk_cache;

// The name as the walk compares it: lower-cased (ASCII names without the Unicode tables).
// Only entries whose names are UTF-8 get here.
std::string walk_name(const std::string& name) {
  if (std::all_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return base::ascii_lower(name);
  return base::to_lower_full(name);
}

// `levels` counts `dir` itself: at 1 its entries are still matched but none is opened. `budget`
// and `found` are shared by the whole recursion.
void walk_open(const base::File& dir, const Folder& path, std::uint64_t device, unsigned levels,
               std::size_t& budget, std::vector<Folder>& found) {
  auto entries = base::list_folder(dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!is_entry_of_kind(entry, false)) continue;
    const std::string name = walk_name(entry.name);
    // Has to come before the test for leading dots, which would drop it. A match is recorded and
    // not descended into.
    if (name == ".minecraft") {
      // With mmc-pack.json beside it, the parent is recorded in place of the ".minecraft" folder.
      const bool pack =
          base::file_kind_in(dir, "mmc-pack.json", base::Follow::links) == base::FileKind::regular;
      found.push_back(pack ? path : path / entry.name);
      continue;
    }
    if (name.starts_with('$') || name.starts_with('.')) continue;
    if (std::find(skipped_names.begin(), skipped_names.end(), name) != skipped_names.end())
      continue;
    // Goes on instead of returning, so a later sibling named ".minecraft" is still found once the
    // depth or budget is used up.
    if (levels <= 1 || budget == 0) continue;
    --budget;
    // Opened as a folder that is no link, whatever the entry became since it was listed.
    auto child = base::open_folder_in(dir, entry.name);
    if (!child) continue;
    auto facts = child->facts();
    // Keeps the walk on the root's own device; a folder on which another volume is mounted is not
    // entered.
    if (!facts || facts->device != device) continue;
    walk_open(*child, path / entry.name, device, levels - 1, budget, found);
  }
}

}  // namespace

bool is_entry_of_kind(const base::FolderEntry& entry, bool want_file) {
  // walk_name relies on this check for its UTF-8 input.
  if (!base::is_valid_utf8(entry.name)) return false;
  if (want_file)
    return entry.kind == base::FileKind::regular || entry.kind == base::FileKind::other;
  return entry.kind == base::FileKind::folder;
}

void walk_for_minecraft_dirs(const Folder& dir, unsigned levels, std::size_t& budget,
                             std::vector<Folder>& found) {
  if (levels == 0 || budget == 0) return;
  --budget;
  auto open = base::open_folder(dir);
  if (!open) return;
  auto facts = open->facts();
  if (!facts) return;
  walk_open(*open, dir, facts->device, levels, budget, found);
}

std::vector<Folder> walk_minecraft_roots(const std::vector<Folder>& user_folders,
                                         const std::vector<Folder>& drive_roots) {
  // One budget serves all roots, so the user folders, walked first, get their share before the
  // drives can use it up.
  std::size_t budget = walk_budget;
  std::vector<Folder> found;
  std::vector<std::string> walked;
  const auto walk_root = [&](const Folder& root, unsigned levels) {
    if (!base::is_folder(root)) return;
    // Only equal roots are dropped. A user folder that also lies below a drive root can be reached
    // twice, so `found` may hold duplicates.
    std::string key = mc_dir_key(root);
    if (std::find(walked.begin(), walked.end(), key) != walked.end()) return;
    walk_for_minecraft_dirs(root, levels, budget, found);
    walked.push_back(std::move(key));
  };
  for (const auto& root : user_folders) walk_root(root, user_folder_levels);
  for (const auto& root : drive_roots) walk_root(root, drive_root_levels);
  return found;
}

std::vector<Folder> walk_user_folders() {
  std::vector<Folder> folders;
  // The sources can name the same folder, such as the known desktop and the profile's "Desktop";
  // walk_minecraft_roots walks it once.
  for (auto known : {platform::desktop_dir(), platform::downloads_dir(), platform::documents_dir()})
    if (known) folders.push_back(*known);
  if (auto profile = platform::user_profile_dir()) {
    for (const char* name : {"Desktop", "Downloads", "Documents"})
      folders.push_back(*profile / name);
  }
  if (auto one_drive = platform::env_var("OneDrive")) {
    for (const char* name : {"Desktop", "Documents", "桌面", "文档"})
      folders.push_back(Folder(*one_drive) / name);
  }
  return folders;
}

std::vector<Folder> walked_minecraft_dirs(bool full) {
  if (!full) {
    std::lock_guard lock(walk_cache_lock);
    if (walk_cache) return *walk_cache;
  }
  // Walked without the lock, so quick calls can read the earlier result meanwhile. A quick call
  // that finds no cache gets here too.
  std::vector<Folder> found =
      walk_minecraft_roots(walk_user_folders(), platform::fixed_drive_roots());
  std::lock_guard lock(walk_cache_lock);
  walk_cache = found;
  return found;
}

}  // namespace ubo::games::minecraft
