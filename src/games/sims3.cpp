/*
 * Finds the Sims 3 user folder, tells whether the companion package is there and covered by a rule
 * of Resource.cfg, and installs it. Detection reads the files that the install writes: the
 * package, Resource.cfg and the version marker. The install works in a fixed order, from locating
 * the package through claiming the Mods folder and cleaning up to the configuration, the package
 * and last the marker. A failure on the way returns at once and leaves the earlier steps in place;
 * only the marker may fail without failing the install.
 */
#include "games/sims3.h"

#include <fmt/format.h>

#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "games/deployed_mods.h"
#include "games/sims_user_dirs.h"
#include "manifest/games.h"

namespace ubo::games {

// Written only where no Resource.cfg exists. The five patterns reach packages directly in Packages
// and up to four folders below it; the first one covers the companion's own package.
const std::string_view sims3_default_resource_cfg =
    "Priority 500\r\n"
    "PackedFile Packages/*.package\r\n"
    "PackedFile Packages/*/*.package\r\n"
    "PackedFile Packages/*/*/*.package\r\n"
    "PackedFile Packages/*/*/*/*.package\r\n"
    "PackedFile Packages/*/*/*/*/*.package\r\n";

namespace {

constexpr std::string_view package_name = "UboSims3.package";
constexpr std::string_view probe_name = "UboSims3Probe.package";
// The package's path relative to the Mods folder, with forward slashes, as the patterns are
// compared with it. It must agree with package_name and the folder that the install copies to.
constexpr std::string_view cfg_target = "Packages/UboSims3.package";

// Maps A to Z onto a to z; other bytes, those of multi-byte UTF-8 characters included, stay as
// they are.
char fold_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Empty pieces are kept, so "a//b" gives three and an empty text gives one. The piece count thus
// mirrors the slashes exactly.
std::vector<std::string_view> split_at_slashes(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t slash = text.find('/');
    pieces.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return pieces;
    text.remove_prefix(slash + 1);
  }
}

// The pattern of a "PackedFile <pattern>" line, or none for any other line.
std::optional<std::string> packed_file_pattern(std::string_view raw_line) {
  std::string_view line = base::trim_unicode(raw_line);
  // The line is trimmed first, so a keyword with nothing after it has no white space left and is
  // no rule.
  auto space = base::find_unicode_white_space(line);
  if (!space) return std::nullopt;
  if (!base::equals_ascii_nocase(line.substr(0, space->offset), "PackedFile")) return std::nullopt;
  std::string_view rest = base::trim_unicode(line.substr(space->offset + space->length));
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  std::string pattern(rest);
  for (char& c : pattern)
    if (c == '\\') c = '/';
  return pattern;
}

bool rule_covers_package(std::string_view pattern) {
  const auto pattern_pieces = split_at_slashes(pattern);
  const auto target_pieces = split_at_slashes(cfg_target);
  if (pattern_pieces.size() != target_pieces.size()) return false;
  for (std::size_t i = 0; i < pattern_pieces.size(); ++i)
    if (!glob_match(pattern_pieces[i], target_pieces[i])) return false;
  return true;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy with a return to the last star: a star that took too little takes one byte more.
  // Only the last star needs revisiting, so the walk is linear in pattern times text.
  std::size_t p = 0, t = 0;
  // The place of the last star in the pattern, and in star_text the place in the text where the
  // bytes it has taken end.
  std::optional<std::size_t> star;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star is tested first, so it stays a wildcard even when the text has a star at the same
      // place. It begins by taking nothing.
      star = p++;
      star_text = t;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || fold_ascii_upper(pattern[p]) == fold_ascii_upper(text[t]))) {
      ++p;
      ++t;
    } else if (star) {
      // With "*ab" over "aab", the star takes nothing, "a" matches and "b" fails against the
      // second "a". The star then takes the first "a", and the walk goes on from "a" in the
      // pattern and place 1 in the text, which matches.
      p = *star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here. Stars left over match nothing, so "a*" matches "a"; any other rest
  // of the pattern means no match.
  return p == pattern.size();
}

std::optional<std::string> sims3_cfg_load_check(std::string_view resource_cfg) {
  // Invalid bytes are replaced rather than refused, so a file in another encoding can still be
  // checked. The lines below are views into this copy.
  const std::string text = base::utf8_lossy(resource_cfg);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = base::take_line(rest);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One covering rule is enough, whatever the other lines say.
    if (auto pattern = packed_file_pattern(line); pattern && rule_covers_package(*pattern))
      return std::nullopt;
  }
  // Looked at only when no rule covers the package, and anywhere in the file, not just in rules.
  // An empty file ends in "no-packages".
  if (text.find("ModBuilds") != std::string::npos) return "s3mo";
  return "no-packages";
}

DetectResult sims3_detect(const std::optional<std::string>& override_dir) {
  DetectResult result(Game::sims3);
  std::optional<Folder> user =
      detect_user_dir(override_dir, is_sims3_user_dir, [] { return find_sims3_user_dir(); });
  if (!user) return result;

  const Folder mods = *user / "Mods";
  const Folder package = mods / "Packages" / std::string(package_name);
  result.already_installed = read_installed_file_facts(package, result);
  result.game_dir = base::path_text(*user);
  result.installed_mod_version = read_version_marker(mods / "UboSims3.version");
  // The load check is made only for an installed package. The version marker is read before this,
  // so a version can be reported even when the package is gone.
  if (!result.already_installed) return result;

  auto cfg = base::read_regular_file_if_exists(mods / "Resource.cfg");
  // A Resource.cfg that is absent and one that cannot be read give the same answer.
  if (!cfg || !*cfg)
    result.load_check = "no-cfg";
  else
    result.load_check = sims3_cfg_load_check(**cfg);
  return result;
}

Result<Folder> locate_sims3_package(const ShippedMods& mods) {
  static constexpr std::string_view development_locations[] = {"pack-mods\\sims3",
                                                               "..\\..\\UBO_SIMS3\\prebuilt"};
  const std::string_view shipped = manifest::game::sims3.shipped_mods;
  // A folder passes only if it holds the package, so a shipped folder without it lets the search
  // go on to the development locations.
  auto folder = locate_shipped_mod(mods, shipped, development_locations, [](const Folder& dir) {
    return base::path_exists(dir / std::string(package_name));
  });
  if (!folder) return fail("找不到随包分发的 {}（resources/mods/{}/）", package_name, shipped);
  return *folder / std::string(package_name);
}

void log_sims3(const InstallLog& log, std::string_view message) { log.write("sims3", message); }

InstallResult sims3_install_mod(const ShippedMods& mods, const InstallLog& log,
                                const std::optional<std::string>& install_path,
                                const InstallFaults& faults) {
  // A given path that is not accepted ends in game_not_found; it does not fall back to the search.
  std::optional<Folder> user =
      install_path ? sims3_user_dir_from_override(Folder(*install_path)) : find_sims3_user_dir();
  if (!user) return InstallResult::game_not_found();

  // Located before anything is created, so a missing shipped package leaves the user's folders
  // untouched.
  auto shipped = locate_sims3_package(mods);
  if (!shipped) return InstallResult::copy_failed(shipped.error());

  const Folder mods_dir = *user / "Mods";
  const Folder packages = mods_dir / "Packages";
  auto folder_failed = [](std::string_view error) {
    return InstallResult::copy_failed(fmt::format("无法创建 Mods\\Packages 文件夹：{}", error));
  };
  if (auto error = base::create_folders(packages)) return folder_failed(error.text());
  static constexpr std::string_view own_names[] = {"Resource.cfg", "UboSims3.version"};
  // The Mods folder has to exist before it can be claimed, hence the folder creation above.
  // `claim` lives until the function returns and so covers each write below.
  auto claim = claim_install_folder(mods_dir, own_names, faults.folders);
  if (!claim) return folder_failed(claim.error());
  static constexpr std::string_view own_package[] = {package_name};
  // The claim's own cleanup covers only the Mods folder itself; Packages needs this second call,
  // made while the claim is held.
  base::remove_leftover_temporaries(packages, own_package, faults.folders);

  // An existing Resource.cfg is kept with the user's rules. If none of them covers the package,
  // sims3_detect still reports a load check after a successful install.
  if (auto written = write_file_if_missing(mods_dir / "Resource.cfg", sims3_default_resource_cfg,
                                           faults.files);
      !written)
    return InstallResult::copy_failed(
        fmt::format("写入 Mods\\Resource.cfg 失败：{}", written.error()));

  // Only a file is removed: whatever else stands at the probe's place is the user's.
  if (const auto removed = base::remove_entry(packages / std::string(probe_name));
      removed && !removed.not_found())
    return InstallResult::copy_failed(
        fmt::format("无法删除旧的 {}：{}", probe_name, removed.text()));

  // The copy keeps the shipped file's time. It comes before the version marker, so a failed copy
  // does not leave a marker that names the new version.
  if (auto copied = base::copy_whole_file(*shipped, packages / std::string(package_name),
                                          {.faults = faults.files, .keep_time = true});
      !copied)
    return InstallResult::copy_failed(
        fmt::format("拷贝 {} 失败：{}。游戏开着的话，关掉游戏再试", package_name, copied.error()));

  // version.txt stands beside the package in the shipped folder. If it is absent, unreadable or
  // without a version, or if the marker cannot be written, the install still succeeds.
  if (auto text = base::read_regular_file_if_exists(shipped->parent_path() / "version.txt");
      text && *text && base::is_valid_utf8(**text)) {
    if (auto version = shipped_version(**text))
      (void)base::replace_file_atomically(mods_dir / "UboSims3.version", *version, faults.files);
  }

  log_sims3(log, fmt::format("mod installed -> {}", base::path_text(packages)));
  return InstallResult::ok({std::string(package_name)});
}

const json::Record<ManualInstallInfo>& json_record(const ManualInstallInfo*) {
  static const auto record =
      json::Record<ManualInstallInfo>("ManualInstallInfo")
          .required("package", &ManualInstallInfo::package)
          .optional("packagesDir", &ManualInstallInfo::packages_dir, json::Absent::write_null);
  return record;
}

Result<ManualInstallInfo> sims3_manual_install(const ShippedMods& mods) {
  UBO_ASSIGN_OR_RETURN(Folder package, locate_sims3_package(mods));
  ManualInstallInfo info;
  info.package = base::path_text(package);
  // Not finding the user folder is no error: packages_dir stays empty and is written as null,
  // while the package path is still given. Nothing is created here.
  if (auto user = find_sims3_user_dir())
    info.packages_dir = base::path_text(*user / "Mods" / "Packages");
  return info;
}

}  // namespace ubo::games
