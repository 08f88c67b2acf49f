/*
 * Finds the folder under Documents where a Sims game keeps its user data. The subfolders of each
 * "Electronic Arts" folder are filtered by a per-game marker-file test, then ranked by whether the
 * companion mod is present and by the time of Options.ini, and the best one is returned. A path
 * given by the caller is instead tested together with the folders above it, and detection falls
 * back to the search when none passes.
 */
#include "games/sims_user_dirs.h"

#include <algorithm>

#include "base/fs.h"

namespace ubo::games {

bool is_sims3_user_dir(const Folder& dir) {
  return base::path_exists(dir / "Sims3Logs.xml") ||
         base::path_exists(dir / "Sims3LauncherLogFile.log");
}

bool is_sims4_user_dir(const Folder& dir) {
  return base::is_file(dir / "Options.ini") && base::is_file(dir / "GameVersion.txt");
}

namespace {

std::vector<Folder> user_dir_candidates(const std::vector<Folder>& documents,
                                        const FolderTest& test) {
  std::vector<Folder> out;
  for (const auto& d : documents) {
    auto entries = base::sorted_folder_entries(d / "Electronic Arts");
    // A documents folder whose "Electronic Arts" cannot be listed is skipped, so the remaining
    // ones still count.
    if (!entries) continue;
    for (const auto& entry : *entries)
      if (base::is_folder(entry) && test(entry)) out.push_back(entry);
  }
  return out;
}

std::optional<Folder> best_ranked(std::vector<Folder> candidates,
                                  UserDirRank (*rank)(const Folder&)) {
  if (candidates.empty()) return std::nullopt;
  std::vector<std::pair<UserDirRank, std::size_t>> keys;
  // Each rank reads the disk, so it is taken once per candidate and stays fixed while the sort
  // compares.
  for (std::size_t i = 0; i < candidates.size(); ++i) keys.emplace_back(rank(candidates[i]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The sort is ascending and stable, so the last key is the best, and of equal ranks the later
  // candidate wins: with candidates 0 and 1 tied, 1 is returned.
  return candidates[keys.back().second];
}

// The folder above, a trailing separator not counting as a level; none at the root.
std::optional<Folder> parent_folder(const Folder& dir) {
  Folder trimmed = dir;
  while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  Folder parent = trimmed.parent_path();
  if (parent.empty() || parent == trimmed) return std::nullopt;
  return parent;
}

}  // namespace

std::vector<Folder> sims3_user_dir_candidates(const std::vector<Folder>& documents) {
  return user_dir_candidates(documents, is_sims3_user_dir);
}
std::vector<Folder> sims4_user_dir_candidates(const std::vector<Folder>& documents) {
  return user_dir_candidates(documents, is_sims4_user_dir);
}
std::vector<Folder> sims3_user_dir_candidates() {
  return sims3_user_dir_candidates(documents_dir_candidates());
}
std::vector<Folder> sims4_user_dir_candidates() {
  return sims4_user_dir_candidates(documents_dir_candidates());
}

std::uint64_t options_ini_time(const Folder& dir) {
  auto facts = base::entry_facts(dir / "Options.ini", base::Follow::links);
  // A negative time must not reach the cast, where -1 would become the largest value and outrank
  // every real date.
  if (!facts || facts->modified_seconds() < 0) return 0;
  return static_cast<std::uint64_t>(facts->modified_seconds());
}

UserDirRank sims3_user_dir_rank(const Folder& dir) {
  return {base::path_exists(base::join_windows_path(dir, "Mods\\Packages\\UboSims3.package")),
          options_ini_time(dir)};
}

UserDirRank sims4_user_dir_rank(const Folder& dir) {
  return {base::path_exists(base::join_windows_path(dir, "Mods\\UboSims4\\UboSims4.ts4script")),
          options_ini_time(dir)};
}

std::optional<Folder> find_sims3_user_dir() {
  return best_ranked(sims3_user_dir_candidates(), sims3_user_dir_rank);
}

std::optional<Folder> find_sims4_user_dir() {
  return best_ranked(sims4_user_dir_candidates(), sims4_user_dir_rank);
}

std::optional<Folder> user_dir_from_override(const Folder& given, const FolderTest& test) {
  std::optional<Folder> current = given;
  // Tests the given folder and at most two above it: Mods\Packages inside the user folder is
  // tested first, then Mods, then the user folder itself, which is returned.
  for (int tested = 0; tested < 3 && current; ++tested) {
    if (test(*current)) return current;
    current = parent_folder(*current);
  }
  return std::nullopt;
}

std::optional<Folder> detect_user_dir(const std::optional<std::string>& given,
                                      const FolderTest& test, const FolderLookup& find) {
  if (given)
    if (auto user = user_dir_from_override(Folder(*given), test)) return user;
  return find();
}

std::optional<Folder> sims3_user_dir_from_override(const Folder& given) {
  return user_dir_from_override(given, is_sims3_user_dir);
}

}  // namespace ubo::games
