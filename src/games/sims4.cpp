#include "games/sims4.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/fs.h"
#include "base/text.h"
#include "games/deployed_mods.h"
#include "games/sims_user_dirs.h"
#include "manifest/games.h"

namespace ubo::games {

const std::string_view sims4_default_resource_cfg =
    "Priority 500\n"
    "PackedFile *.package\n"
    "PackedFile */*.package\n"
    "PackedFile */*/*.package\n"
    "PackedFile */*/*/*.package\n"
    "PackedFile */*/*/*/*.package\n"
    "PackedFile */*/*/*/*/*.package\n";

namespace {

constexpr std::string_view mod_folder_name = "UboSims4";
constexpr std::string_view script_name = "UboSims4.ts4script";
constexpr std::string_view package_name = "UboSims4.package";

// The value of the first "key = value" line whose key matches (ASCII case ignored).
std::optional<std::string_view> first_setting(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::string_view line = base::take_line(text);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::equals_ascii_nocase(base::trim_unicode(line.substr(0, eq)), key))
      return base::trim_unicode(line.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

bool has_sims4_mod_files(const Folder& dir) {
  return base::is_file(dir / std::string(script_name)) &&
         base::is_file(dir / std::string(package_name));
}

std::optional<std::string> sims4_load_check(std::string_view options_ini) {
  if (auto v = first_setting(options_ini, "modsdisabled"); v && *v == "1") return "mods-off";
  if (auto v = first_setting(options_ini, "scriptmodsenabled"); v && *v == "0")
    return "script-mods-off";
  return std::nullopt;
}

DetectResult sims4_detect(const std::optional<std::string>& override_dir) {
  DetectResult result(Game::sims4);
  std::optional<Folder> user =
      detect_user_dir(override_dir, is_sims4_user_dir, [] { return find_sims4_user_dir(); });
  if (!user) return result;
  result.game_dir = base::path_text(*user);

  const Folder mods = *user / "Mods";
  result.installed_mod_version = read_version_marker(mods / "UboSims4.version");
  // Not there (or unreadable): not installed.
  if (!read_installed_file_facts(mods / "UboSims4" / std::string(script_name), result))
    return result;
  result.already_installed = true;

  if (auto text = base::read_regular_file_if_exists(*user / "Options.ini"); text && *text)
    result.load_check = sims4_load_check(base::utf8_lossy(**text));
  return result;
}

namespace {

// A path below the mod folder as the user sees it there (logs\a.log); the folder's own name
// for the folder itself or a path outside it.
std::string name_in_mod_folder(const Folder& path, const Folder& mod_dir) {
  const Folder relative = path.lexically_relative(mod_dir);
  if (relative.empty() || relative == "." || *relative.begin() == "..")
    return std::string(mod_folder_name);
  std::string name;
  for (const auto& part : relative) {
    if (!name.empty()) name += '\\';
    name += base::path_text(part);
  }
  return name;
}

InstallResult copy_failed_text(std::string_view name, std::string_view error) {
  return InstallResult::copy_failed(
      fmt::format("拷贝 {} 失败：{}。游戏开着的话，关掉游戏再试", name, error));
}

// The mod folder replaced whole: the shipped files beside whatever else the folder holds,
// built in `staged`, under a temporary name beside it, and exchanged with the folder in one
// step. The failure's answer, or none when the new folder is in place. The temporary is never
// named: a failure to build it reads as the copy failure of the file that could not be
// written, named as it stands in the mod folder.
std::optional<InstallResult> replace_mod_folder(base::StagedFolder staged, const Folder& shipped,
                                                const InstallFaults& faults) {
  const Folder& mod_dir = staged.target();
  if (base::is_folder(mod_dir)) {
    const base::CopyFilter others = [](const Folder& relative) {
      return relative != Folder(script_name) && relative != Folder(package_name);
    };
    base::TreeFailure failure;
    if (!staged.copy_in(mod_dir, base::ExistingFile::overwrite, others, &failure))
      return copy_failed_text(name_in_mod_folder(failure.path, mod_dir), failure.text);
  }
  for (auto name : {script_name, package_name}) {
    if (auto copied =
            base::copy_whole_file(shipped / std::string(name), staged.path() / std::string(name),
                                  {.faults = faults.files});
        !copied)
      return copy_failed_text(name, copied.error());
  }
  if (auto swapped = staged.swap_in(); !swapped)
    return copy_failed_text(mod_folder_name, swapped.error());
  return std::nullopt;  // the old folder goes with `staged`
}

}  // namespace

InstallResult sims4_install_mod(const ShippedMods& mods, const InstallLog& log,
                                const std::optional<std::string>& install_path,
                                const InstallFaults& faults) {
  std::optional<Folder> user =
      install_path ? user_dir_from_override(Folder(*install_path), is_sims4_user_dir)
                   : find_sims4_user_dir();
  if (!user) return InstallResult::game_not_found();

  static constexpr std::string_view development_locations[] = {"pack-mods\\sims4",
                                                               "..\\..\\UBO_SIMS4\\build"};
  const std::string_view shipped_folder = manifest::game::sims4.shipped_mods;
  auto shipped =
      locate_shipped_mod(mods, shipped_folder, development_locations, has_sims4_mod_files);
  if (!shipped)
    return InstallResult::copy_failed(fmt::format("找不到随包分发的 {} 和 {}（resources/mods/{}/）",
                                                  script_name, package_name, shipped_folder));

  const Folder mods_dir = *user / "Mods";
  const Folder mod_dir = mods_dir / std::string(mod_folder_name);
  auto folder_failed = [](std::string_view error) {
    return InstallResult::copy_failed(
        fmt::format("无法创建 Mods\\{} 文件夹：{}", mod_folder_name, error));
  };
  if (auto error = base::create_folders(mods_dir)) return folder_failed(error.text());
  static constexpr std::string_view own_names[] = {mod_folder_name, "Resource.cfg",
                                                   "UboSims4.version"};
  auto claim = claim_install_folder(mods_dir, own_names, faults.folders);
  if (!claim) return folder_failed(claim.error());
  const auto kind = base::file_kind(mod_dir, base::Follow::links);
  if (kind != base::FileKind::absent && kind != base::FileKind::folder)
    return folder_failed(base::FileError(ENOTDIR).text());
  // The mod folder comes before Resource.cfg. Its new copy is made beside it; where there is
  // no mod folder yet that is the mod folder's making, and a failure is told as such now.
  // Over an earlier install it belongs to the copy, whose failure comes after Resource.cfg's.
  auto staged = base::StagedFolder::create(mod_dir, faults.folders);
  if (!staged && kind == base::FileKind::absent) return folder_failed(staged.error());

  if (auto written = write_file_if_missing(mods_dir / "Resource.cfg", sims4_default_resource_cfg,
                                           faults.files);
      !written)
    return InstallResult::copy_failed(
        fmt::format("写入 Mods\\Resource.cfg 失败：{}", written.error()));

  if (!staged) return copy_failed_text(script_name, staged.error());
  if (auto failed = replace_mod_folder(std::move(*staged), *shipped, faults))
    return std::move(*failed);

  // After the mod: a marker never names a version that is not in place.
  if (auto text = base::read_regular_file_if_exists(*shipped / "version.txt");
      text && *text && base::is_valid_utf8(**text)) {
    if (auto version = shipped_version(**text))
      (void)base::replace_file_atomically(mods_dir / "UboSims4.version", *version, faults.files);
  }

  log.write("sims4", fmt::format("mod installed -> {}", base::path_text(mod_dir)));
  return InstallResult::ok({std::string(script_name), std::string(package_name)});
}

}  // namespace ubo::games
