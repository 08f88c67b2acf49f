/*
 * Finds the game folder, reports on the mod folder in it and replaces that folder with the shipped
 * one. dst_install_mod makes its checks first, then copies into a staged folder and swaps it in
 * last, so a failure before the swap leaves the old mod in place. Detection reads the version
 * through read_dst_mod_version, which hands the text of modinfo.lua to the line scanner
 * dst_modinfo_version.
 */
#include "games/dst.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/fs.h"
#include "base/text.h"
#include "manifest/games.h"

namespace ubo::games {

namespace {

constexpr std::string_view mod_name = "UboDST";

Folder installed_mod(const Folder& game) { return game / "mods" / std::string(mod_name); }

}  // namespace

std::optional<std::string> dst_modinfo_version(std::string_view modinfo_lua) {
  while (!modinfo_lua.empty()) {
    // take_line also removes the line from the view, which is what moves the loop on.
    std::string_view line = base::trim_unicode(base::take_line(modinfo_lua));
    if (!line.starts_with("version")) continue;
    std::size_t open = line.find('"');
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // For the trimmed line version = "1.4.2" the quotes are at 10 and 16, so five characters from
    // 11 are taken: 1.4.2.
    return std::string(line.substr(open + 1, close - open - 1));
  }
  return std::nullopt;
}

std::optional<std::string> read_dst_mod_version(const Folder& modinfo) {
  auto text = base::read_regular_file_if_exists(modinfo);
  if (!text || !*text || !base::is_valid_utf8(**text)) return std::nullopt;
  return dst_modinfo_version(**text);
}

Result<Folder> locate_dst_mod_source(const ShippedMods& mods) {
  static constexpr std::string_view development_locations[] = {"resources\\mods\\dst"};
  const std::string_view shipped = manifest::game::dontstarve.shipped_mods;
  // Existence is the only condition here, so a folder without UboDST can be answered;
  // dst_install_mod checks for that itself.
  if (auto found = locate_shipped_mod(mods, shipped, development_locations, base::path_exists))
    return *found;
  return fail("找不到随包分发的 mod 源文件（resources/mods/{}）", shipped);
}

DetectResult dst_detect(const std::optional<std::string>& override_dir) {
  DetectResult result(Game::dontstarve);
  std::optional<Folder> game = detect_game_dir(override_dir, [] { return find_dst_game_dir(); });
  if (!game) return result;

  const Folder mod = installed_mod(*game);
  result.game_dir = base::path_text(*game);
  result.already_installed = base::path_exists(mod);
  result.installed_mod_version = read_dst_mod_version(mod / "modinfo.lua");
  // Any entry of that name counts as installed above, even a plain file, so the size is asked only
  // once it is known to be a folder.
  if (base::is_folder(mod)) result.installed_mod_size = base::dir_total_size(mod);
  result.installed_mod_time = base::dir_newest_mtime(mod);
  return result;
}

InstallResult dst_install_mod(const ShippedMods& mods,
                              const std::optional<std::string>& install_path,
                              const InstallFaults& faults) {
  std::optional<Folder> game =
      install_game_dir(install_path, is_dst_game_dir, [] { return find_dst_game_dir(); });
  if (!game) return InstallResult::game_not_found();

  auto source = locate_dst_mod_source(mods);
  if (!source) return InstallResult::copy_failed(source.error());
  const Folder mods_dir = *game / "mods";
  if (auto error = base::create_folders(mods_dir))
    return InstallResult::copy_failed(fmt::format("无法创建 mods 目录: {}", error.text()));
  static constexpr std::string_view own_names[] = {mod_name};
  auto claim = claim_install_folder(mods_dir, own_names, faults.folders);
  if (!claim)
    return InstallResult::copy_failed(fmt::format("无法创建 mods 目录: {}", claim.error()));
  const Folder shipped = *source / std::string(mod_name);
  if (!base::path_exists(shipped))
    return InstallResult::copy_failed(fmt::format("缺少 mod 源文件夹: {}", mod_name));

  // The two helpers keep the user's texts apart: this one is for an old entry that cannot make
  // way, the next for a new copy that cannot be made.
  auto cannot_clear = [](std::string_view error) {
    return InstallResult::copy_failed(fmt::format("无法清理旧的 {}: {}", mod_name, error));
  };
  auto copy_failed = [](std::string_view error) {
    return InstallResult::copy_failed(fmt::format("拷贝 {} 失败: {}", mod_name, error));
  };
  // Only a folder is replaced; a file of that name is the user's and stays.
  const Folder mod = installed_mod(*game);
  // Links are followed, so a link to a folder passes as a folder. An absent entry passes too, as
  // on a first install.
  if (const auto kind = base::file_kind(mod, base::Follow::links);
      kind != base::FileKind::absent && kind != base::FileKind::folder)
    return cannot_clear(base::FileError(ENOTDIR).text());

  // The new folder is copied complete beside the old one and takes its place in one step. The
  // copy's failures name the mod folder's paths, never the temporary's: one that cannot be
  // made is the mod folder that the copy could not make.
  auto staged = base::StagedFolder::create(mod, faults.folders);
  if (!staged) return copy_failed(fmt::format("{}: {}", base::path_text(mod), staged.error()));
  if (auto copied = staged->copy_in(shipped, base::ExistingFile::overwrite); !copied)
    return copy_failed(copied.error());
  // This is the first step that touches the old folder, hence the text about clearing it and not
  // about copying.
  if (auto swapped = staged->swap_in(); !swapped) return cannot_clear(swapped.error());
  return InstallResult::ok({std::string(mod_name)});
}

}  // namespace ubo::games
