/*
 * Deploys the companion mod into tModLoader's Documents folder, reports what is installed there,
 * and reads assets from the game folder. The two folders are looked up separately:
 * find_tmodloader_dir goes through the Documents candidates, while the game comes from a given
 * path or the Steam libraries. Installing writes the mod file, then its entry in enabled.json,
 * then the version marker, and detection later reads the mod file and the marker back. No state is
 * kept between calls; what lies on disk is the only record.
 */
#include "games/terraria.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "games/deployed_mods.h"
#include "games/game_assets.h"
#include "manifest/games.h"

namespace ubo::games {

namespace {

constexpr std::string_view mod_file = "UboTR.tmod";
// The entry looked for and added in enabled.json: the name of the mod file without its extension.
constexpr std::string_view mod_name = "UboTR";
// One text for each refusal: a file that cannot be read, text that does not parse, a value that is
// not an array, and an array entry that is not a string.
constexpr std::string_view enable_refused_text = "无法启用 mod：enabled.json 无法读取或格式不对";

Folder mods_dir(const Folder& tml) { return tml / "Mods"; }
Folder skin_dir(const Folder& tml) { return skin_folder_in(tml, manifest::game::terraria); }

}  // namespace

std::optional<Folder> find_tmodloader_dir() {
  for (const auto& documents : documents_dir_candidates()) {
    Folder tml = base::join_windows_path(documents, "My Games\\Terraria\\tModLoader");
    // Only existence is tested, and the first candidate wins even when a later Documents folder
    // holds a tModLoader folder as well.
    if (base::path_exists(tml)) return tml;
  }
  return std::nullopt;
}

std::optional<Folder> find_tmodloader_logs_dir() {
  auto game = find_tmodloader_game_dir();
  if (!game) return std::nullopt;
  Folder logs = base::join_windows_path(*game, manifest::game::terraria.logs.folder);
  // The matcher behind find_tmodloader_game_dir has tested this same folder; asking again covers
  // one that has vanished since.
  if (!base::is_folder(logs)) return std::nullopt;
  return logs;
}

Result<Folder> locate_terraria_mod_source(const ShippedMods& mods) {
  static constexpr std::string_view development_locations[] = {
      "resources\\mods\\terraria", "..\\..\\UBO_TR\\TamselTR\\prebuilt"};
  const std::string_view shipped = manifest::game::terraria.shipped_mods;
  // The test passed in accepts a folder only when the mod file itself is in it, so a resource
  // folder without the file does not count as a source.
  if (auto found = locate_shipped_mod(mods, shipped, development_locations, [](const Folder& dir) {
        return base::path_exists(dir / std::string(mod_file));
      }))
    return *found / std::string(mod_file);
  return fail("找不到随包分发的 {}（resources/mods/{}/）", mod_file, shipped);
}

std::optional<std::string> tmod_build_version(std::string_view build_txt) {
  while (!build_txt.empty()) {
    std::string_view line = base::trim_unicode(base::take_line(build_txt));
    if (!line.starts_with("version")) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // For the line version = "1.2" the text after the equals sign is trimmed to "1.2" in quotes,
    // and the loops below then strip the quotes to leave 1.2.
    std::string_view value = base::trim_unicode(line.substr(eq + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    // An empty value does not end the search; a later version line can still supply one.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> read_tmod_build_version(const Folder& tmod) {
  // Reads beside the mod file it is given. The install passes the shipped source, so the marker
  // gets the shipped build's version.
  auto text = base::read_regular_file_if_exists(tmod.parent_path() / "build.txt");
  if (!text || !*text || !base::is_valid_utf8(**text)) return std::nullopt;
  return tmod_build_version(**text);
}

Result<std::optional<std::string>> enabled_json_with_companion(
    const std::optional<std::string>& current) {
  json::Array names;
  if (current) {
    auto parsed = json::parse(*current);
    // Refusing here leaves the user's file alone. Going on with an empty list would replace it
    // with one that names this mod only and so switch off the others.
    if (!parsed || !parsed->is_array()) return Error{std::string(enable_refused_text)};
    for (const auto& name : parsed->as_array()) {
      if (!name.is_string()) return Error{std::string(enable_refused_text)};
      // Success with no text inside tells the caller that nothing needs writing. The scan stops at
      // this entry, so the entries after it are not checked.
      if (name.as_string() == mod_name) return std::optional<std::string>();
    }
    names = std::move(parsed->as_array());
  }
  // Without a current file names is still empty, and the new list holds this one entry.
  names.emplace_back(std::string(mod_name));
  return std::optional<std::string>(json::to_pretty(json::Value(std::move(names))));
}

DetectResult terraria_detect(const std::optional<std::string>& override_dir) {
  DetectResult result(Game::terraria);
  if (auto game = detect_game_dir(override_dir, [] { return find_terraria_game_dir(); }))
    result.game_dir = base::path_text(*game);

  auto tml = find_tmodloader_dir();
  // The game folder found above stays in the result, so a caller can tell a missing game from a
  // missing loader.
  if (!tml) return result;
  // Says that the tModLoader folder in Documents exists; the program itself is not looked for.
  result.loader_present = true;
  const Folder mods = mods_dir(*tml);
  result.already_installed = read_installed_file_facts(mods / std::string(mod_file), result);
  result.installed_mod_version = read_version_marker(mods / "UboTR.version");
  return result;
}

// Looks up the game, the loader and the shipped file before it creates anything, so a failure in
// those steps leaves the disk as it was. After that there is no rollback: when enabling fails, the
// new mod file stays in Mods, and a repeated install goes through the same steps again.
InstallResult terraria_install_mod(const ShippedMods& mods,
                                   const std::optional<std::string>& install_path,
                                   const InstallFaults& faults) {
  std::optional<Folder> game =
      install_game_dir(install_path, is_terraria_game_dir, [] { return find_terraria_game_dir(); });
  if (!game) return InstallResult::game_not_found();

  auto tml = find_tmodloader_dir();
  // The game is checked first, so a user who lacks both is told about the game. A given path is
  // reported back in the words in which it came.
  if (!tml)
    return InstallResult::loader_missing(install_path ? *install_path : base::path_text(*game),
                                         "tModLoader");
  auto source = locate_terraria_mod_source(mods);
  if (!source) return InstallResult::copy_failed(source.error());

  const Folder mods_folder = mods_dir(*tml);
  if (auto error = base::create_folders(mods_folder))
    return InstallResult::copy_failed(fmt::format("无法创建 Mods 目录: {}", error.text()));
  // The names this install writes in Mods, handed to the claim before the first of them is
  // written. A further file written there belongs in this list too.
  static constexpr std::string_view own_names[] = {mod_file, "enabled.json", "UboTR.version"};
  auto claim = claim_install_folder(mods_folder, own_names, faults.folders);
  if (!claim)
    return InstallResult::copy_failed(fmt::format("无法创建 Mods 目录: {}", claim.error()));

  // The new file takes the old one's place in one rename; what cannot be replaced there (a
  // folder, a file held by the running game) is the old file that cannot be cleared away.
  const Folder deployed = mods_folder / std::string(mod_file);
  // Starts as write, so a failure that reports no step of its own is worded as a failed copy. Only
  // the place step selects the message about the old file.
  base::WholeFileStep failed_at = base::WholeFileStep::write;
  if (auto copied = base::copy_whole_file(*source, deployed, {.faults = faults.files}, &failed_at);
      !copied)
    return InstallResult::copy_failed(
        failed_at == base::WholeFileStep::place
            ? fmt::format("无法清理旧的 {}: {}", mod_file, copied.error())
            : fmt::format("拷贝 {} 失败: {}", mod_file, copied.error()));

  const Folder enabled = mods_folder / "enabled.json";
  auto current = base::read_regular_file_if_exists(enabled);
  // The outer result is empty when the read failed, the inner one when there is no file. Only the
  // first is refused; the second leads to a new list.
  if (!current) return InstallResult::copy_failed(std::string(enable_refused_text));
  auto edited = enabled_json_with_companion(*current);
  if (!edited) return InstallResult::copy_failed(edited.error());
  // No text means the mod is listed already, and the file is not touched.
  if (*edited) {
    if (auto written = base::replace_file_atomically(enabled, **edited, faults.files); !written)
      return InstallResult::copy_failed(fmt::format("写入 enabled.json 失败: {}", written.error()));
  }

  (void)base::create_folders(skin_dir(*tml));
  // Comes after the steps that can fail the install, so a failed one does not announce the new
  // version. The mod file and its entry are in place by now, so trouble with the marker is
  // ignored.
  if (auto version = read_tmod_build_version(*source))
    (void)base::replace_file_atomically(mods_folder / "UboTR.version", *version, faults.files);
  return InstallResult::ok({std::string(mod_file)}, base::path_text(skin_dir(*tml)));
}

Result<std::vector<std::uint8_t>> terraria_read_asset(std::string_view asset_path,
                                                      const std::optional<std::string>& game_dir) {
  std::optional<Folder> game =
      game_dir ? std::optional<Folder>(Folder(*game_dir)) : find_terraria_game_dir();
  if (!game) return fail("无法定位泰拉瑞亚安装目录");
  // The requested path is turned into a relative one before any read, and a path refused there
  // never reaches the game folder.
  auto relative = content_asset_relative(asset_path);
  if (!relative) return std::move(relative).take_error();
  return read_content_asset(*game, *relative);
}

std::optional<std::string> terraria_open_skin_dir(const platform::OpenLauncher& open) {
  auto tml = find_tmodloader_dir();
  if (!tml) return std::nullopt;
  const Folder dir = skin_dir(*tml);
  if (auto error = base::create_folders(dir)) {
    std::fprintf(stderr, "[terraria] cannot create skin dir %s: %s\n", base::path_text(dir).c_str(),
                 error.text().c_str());
    return std::nullopt;
  }
  // A failed launch is only reported: the folder exists by now, so its path is still returned and
  // the caller can show it.
  if (auto opened = open({"xdg-open", dir.string()}); !opened)
    std::fprintf(stderr, "[terraria] cannot open skin dir %s: %s\n", base::path_text(dir).c_str(),
                 opened.error().c_str());
  return base::path_text(dir);
}

Result<std::string> terraria_save_sprite_sheet(const Result<Folder>& downloads,
                                               const std::vector<std::uint8_t>& data) {
  return save_sprite_sheet(downloads, {"UBO-Terraria", "companion.png", "无法创建导出目录: {}"},
                           data);
}

}  // namespace ubo::games
