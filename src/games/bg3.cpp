/*
 * Deploys a package into the user's data folder, enters it in the game's mod list and reads both
 * back. bg3_install_mod works in a fixed order: find the user folder, refuse while the game runs,
 * find the shipped package, copy it, edit the list, write the version marker. The edit is pure
 * text work in modsettings_with_mod, which enable_in_mod_list wraps with the reading, the backup
 * and the writing. Nothing is cached: detection and the log facts read the disk on each call, and
 * they take the mod as listed by the same test as the edit, its UUID outside XML comments.
 */
#include "games/bg3.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"
#include "games/deployed_mods.h"
#include "games/sims_user_dirs.h"
#include "manifest/games.h"
#include "platform/system/environment.h"

namespace ubo::games {

namespace {

constexpr std::string_view package_name = "UboBG3.pak";
constexpr std::string_view no_mod_list_text =
    "modsettings.lsx 里找不到 mod 列表，没有动它。进一次游戏再退出，然后再装一次";

Folder package_path(const Folder& user) { return user / "Mods" / std::string(package_name); }
Folder version_marker(const Folder& user) { return user / "Mods" / "UboBG3.version"; }
Folder backup_path(const Folder& list) {
  Folder backup = list;
  // Only the last extension is exchanged, so "modsettings.lsx" becomes
  // "modsettings.lsx.ubo-backup". bg3_install_mod spells the same name out in own_list_names, and
  // the two must stay alike.
  backup.replace_extension("lsx.ubo-backup");
  return backup;
}

bool has_mod_list(const Folder& dir) { return base::is_file(modsettings_path(dir)); }

// The text with each XML comment, from "<!--" to the next "-->" (to the end when it is never
// closed), blanked out byte for byte, so that positions stay those of the text: the game
// reads nothing in a comment, and neither a search for the mod list nor the look for the
// companion's entry may find anything there.
std::string without_comments(std::string_view text) {
  std::string out(text);
  constexpr std::string_view open = "<!--", close = "-->";
  for (std::size_t at = out.find(open); at != std::string::npos; at = out.find(open, at)) {
    // The search for the end starts behind the four bytes of "<!--", so its own dashes cannot
    // close it. In "a<!--b-->c" the comment opens at 1, the search starts at 5 and finds "-->" at
    // 6, `end` is 9, and bytes 1 to 8 become spaces while "c" stays at 9.
    std::size_t end = out.find(close, at + open.size());
    end = end == std::string::npos ? out.size() : end + close.size();
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at),
              out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
    at = end;
  }
  return out;
}

// The UUID counts wherever it stands outside a comment, not just below the Mods node, and in
// exactly this spelling. modsettings_with_mod makes the same test before it inserts, so a list
// that this calls listed is not given a second entry.
bool lists_mod(std::string_view text) {
  return without_comments(text).find(bg3_mod_uuid) != std::string::npos;
}

// The entry, eight lines joined by `nl`, with none after the last.
std::string mod_entry(std::string_view nl) {
  constexpr std::string_view indent = "                        ";  // 24 spaces
  struct Attribute {
    std::string_view id, type, value;
  };
  static constexpr Attribute attributes[] = {
      {"Folder", "LSString", "UboBG3"}, {"MD5", "LSString", ""},
      {"Name", "LSString", "UboBG3"},   {"PublishHandle", "uint64", "0"},
      {"UUID", "guid", bg3_mod_uuid},   {"Version64", "int64", "36028797018963968"},
  };
  std::string entry = fmt::format("{}<node id=\"ModuleShortDesc\">", indent);
  // Each line after the first brings its own line break in front, which gives 1 + 6 + 1 = 8 lines
  // and no break at the end. The caller adds the break before the entry, and the text behind the
  // insertion point supplies the one after it.
  for (const auto& a : attributes)
    entry += fmt::format("{}{}    <attribute id=\"{}\" type=\"{}\" value=\"{}\"/>", nl, indent,
                         a.id, a.type, a.value);
  entry += fmt::format("{}{}</node>", nl, indent);
  return entry;
}

bool bg3_running(const InstallLog& log, const platform::ProcessLister& list_processes) {
  auto processes = list_processes();
  // Without a process list the answer is "not running", so a failed snapshot does not block the
  // install. The launcher log is optional and is tested before it is called.
  if (!processes) {
    if (log.launcher)
      log.launcher("bg3", "process list unavailable, installing without the running check");
    return false;
  }
  for (const auto& process : *processes)
    if (base::equals_ascii_nocase(process.image_name, "bg3.exe") ||
        base::equals_ascii_nocase(process.image_name, "bg3_dx11.exe"))
      return true;
  return false;
}

// The companion entered into the mod list, after a one-time backup; the failure text.
std::optional<std::string> enable_in_mod_list(const Folder& user, const base::FileFaults* faults) {
  // An empty optional means success here, a text means failure. The new list is worked out in
  // memory first, so a list that is unreadable, not UTF-8 or without a usable Mods node is refused
  // before anything is written.
  const Folder list = modsettings_path(user);
  auto text = base::read_regular_file_if_exists(list);
  if (!text) return fmt::format("读不了 modsettings.lsx：{}", text.error());
  // The read has two layers: the outer one failed above, while an empty inner one means that there
  // is no file. That case is reported with the system's text for ENOENT.
  if (!*text) return fmt::format("读不了 modsettings.lsx：{}", base::FileError(ENOENT).text());
  if (!base::is_valid_utf8(**text))
    return fmt::format("读不了 modsettings.lsx：{}", "stream did not contain valid UTF-8");
  auto edited = modsettings_with_mod(**text);
  if (!edited) return edited.error();
  // The mod is listed already: neither a backup nor a write is made, so installing again leaves
  // the list untouched.
  if (!*edited) return std::nullopt;

  // The list as it was read, whole or not at all; a backup that stands there already stays.
  if (auto backed_up = write_file_if_missing(backup_path(list), **text, faults); !backed_up)
    return fmt::format("备份 modsettings.lsx 失败：{}", backed_up.error());
  if (auto written = base::replace_file_atomically(list, **edited, faults); !written)
    return fmt::format("写入 modsettings.lsx 失败：{}", written.error());
  return std::nullopt;
}

// The shipped version: version.txt beside the package, else in the folder above.
std::optional<std::string> shipped_bg3_version(const Folder& source) {
  for (const Folder& file : {source / "version.txt", source / ".." / "version.txt"}) {
    auto text = base::read_regular_file_if_exists(file);
    // The first file that reads as UTF-8 decides: what shipped_version answers for it is returned
    // without a look at the second.
    if (text && *text && base::is_valid_utf8(**text)) return shipped_version(**text);
  }
  return std::nullopt;
}

}  // namespace

Folder modsettings_path(const Folder& user_dir) {
  return base::join_windows_path(user_dir, "PlayerProfiles\\Public\\modsettings.lsx");
}

std::optional<Folder> bg3_user_dir() {
  auto local = platform::env_var("LOCALAPPDATA");
  if (!local) return std::nullopt;
  Folder user = Folder(*local) / "Larian Studios" / "Baldur's Gate 3";
  if (!has_mod_list(user)) return std::nullopt;
  return user;
}

std::optional<Folder> bg3_user_dir_from_override(const Folder& given) {
  return user_dir_from_override(given, has_mod_list);
}

bool modsettings_lists_mod(const Folder& user_dir) {
  auto text = base::read_regular_file_if_exists(modsettings_path(user_dir));
  return text && *text && base::is_valid_utf8(**text) && lists_mod(**text);
}

bool script_extender_present() {
  bool present = false;
  if (auto game = find_bg3_game_dir())
    present = base::is_file(base::join_windows_path(*game, "bin\\DWrite.dll"));
  if (auto local = platform::env_var("LOCALAPPDATA"))
    present = base::is_folder(Folder(*local) / "BG3ScriptExtender") || present;
  return present;
}

std::vector<MissingDep> bg3_missing_deps() {
  if (script_extender_present()) return {};
  return {MissingDep{"bg3se", "Script Extender", std::string(bg3_script_extender_url)}};
}

Result<std::optional<std::string>> modsettings_with_mod(std::string_view text) {
  // Searched with the comments blanked out; the positions found are those of `text`.
  const std::string visible_text = without_comments(text);
  const std::string_view visible = visible_text;
  // Success with an empty optional tells the caller that there is nothing to write, as opposed to
  // the errors below.
  if (visible.find(bg3_mod_uuid) != std::string_view::npos) return std::optional<std::string>();
  constexpr std::string_view mods_node = "<node id=\"Mods\">";
  constexpr std::string_view node_end = "</node>";
  // The tag is matched as exact text, so a self-closed <node id="Mods"/> is not found and ends in
  // the error.
  const std::size_t m = visible.find(mods_node);
  if (m == std::string_view::npos) return Error{std::string(no_mod_list_text)};
  // A Mods node without its own children list would take the entry into the next node's.
  const std::size_t first_end = visible.find(node_end, m);
  const std::size_t children = visible.find("<children>", m);
  // For <node id="Mods"></node> followed by another node with children, `first_end` lies before
  // `children`, and the edit is refused.
  if (children == std::string_view::npos || first_end == std::string_view::npos ||
      children > first_end)
    return Error{std::string(no_mod_list_text)};
  const std::size_t c = visible.find("</children>", m);
  if (c == std::string_view::npos) return Error{std::string(no_mod_list_text)};
  // The last "</node>" before the list's "</children>" closes the last module. An empty list has
  // none there and is refused. `l` counts from `m`: with m = 100, c = 900 and l = 780, `after` is
  // 100 + 780 + 7 = 887, just behind that tag.
  const std::size_t l = visible.substr(m, c - m).rfind(node_end);
  if (l == std::string_view::npos) return Error{std::string(no_mod_list_text)};
  const std::size_t after = m + l + node_end.size();

  // A single "\r\n" anywhere makes the inserted lines use it; "\n" is used only when the text has
  // none.
  const std::string_view nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  // Both halves are cut from `text`, not from the blanked copy, so the user's comments survive.
  // This relies on without_comments keeping the length unchanged.
  std::string out(text.substr(0, after));
  out += nl;
  out += mod_entry(nl);
  out += text.substr(after);
  return std::optional<std::string>(std::move(out));
}

std::optional<Bg3LogFacts> bg3_log_facts(const Folder& user_dir) {
  Bg3LogFacts facts;
  for (auto name : {"ubo_server.log", "ubo_client.log"}) {
    Folder log = user_dir / "Script Extender" / name;
    if (base::is_file(log)) facts.files.push_back(std::move(log));
  }
  const bool pak = base::is_file(package_path(user_dir));
  if (!pak && facts.files.empty()) return std::nullopt;
  std::optional<std::string> version = read_version_marker(version_marker(user_dir));
  // The facts line separates its fields with spaces, so a version with white space inside would
  // break it up. A marker "1.2 beta" is therefore shown as "version=-".
  if (version && base::find_unicode_white_space(*version)) version.reset();
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
  facts.facts = fmt::format("pak={} listed={} version={} se={}", yes_no(pak),
                            yes_no(modsettings_lists_mod(user_dir)), version.value_or("-"),
                            yes_no(script_extender_present()));
  return facts;
}

DetectResult bg3_detect(const std::optional<std::string>& override_dir) {
  DetectResult result(Game::bg3);
  std::optional<Folder> user = detect_user_dir(override_dir, has_mod_list, bg3_user_dir);
  if (!user) return result;

  result.game_dir = base::path_text(*user);
  const Folder package = package_path(*user);
  // Both halves are needed: a package that the list does not name counts as not installed, and its
  // version, size and time are then not read.
  if (base::is_file(package) && modsettings_lists_mod(*user)) {
    result.already_installed = true;
    result.installed_mod_version = read_version_marker(version_marker(*user));
    (void)read_installed_file_facts(package, result);
  }
  result.missing_deps = bg3_missing_deps();
  return result;
}

InstallResult bg3_install_mod(const ShippedMods& mods, const InstallLog& log,
                              const std::optional<std::string>& install_path,
                              const platform::ProcessLister& list_processes,
                              const InstallFaults& faults) {
  std::optional<Folder> user =
      install_path ? bg3_user_dir_from_override(Folder(*install_path)) : bg3_user_dir();
  if (!user) return InstallResult::game_not_found();
  if (bg3_running(log, list_processes))
    return InstallResult::copy_failed("博德之门 3 开着的时候装不了。关掉游戏再点一次");

  static constexpr std::string_view development_locations[] = {"pack-mods\\bg3",
                                                               "..\\..\\UBO_BG3\\build"};
  const std::string_view shipped = manifest::game::bg3.shipped_mods;
  // A candidate folder is accepted only when it holds the package itself, so the copy below has a
  // source file.
  auto source = locate_shipped_mod(mods, shipped, development_locations, [](const Folder& dir) {
    return base::is_file(dir / std::string(package_name));
  });
  if (!source)
    return InstallResult::copy_failed(
        fmt::format("找不到随包分发的 {}（resources/mods/{}/）", package_name, shipped));

  const Folder mods_dir = *user / "Mods";
  if (auto error = base::create_folders(mods_dir))
    return InstallResult::copy_failed(fmt::format("无法创建 Mods 文件夹：{}", error.text()));
  static constexpr std::string_view own_names[] = {package_name, "UboBG3.version"};
  // The two names are the files that this function writes into Mods. `claim` is a local that lives
  // until the function returns, past the copy, the list edit and the marker.
  auto claim = claim_install_folder(mods_dir, own_names, faults.folders);
  if (!claim)
    return InstallResult::copy_failed(fmt::format("无法创建 Mods 文件夹：{}", claim.error()));
  static constexpr std::string_view own_list_names[] = {"modsettings.lsx",
                                                        "modsettings.lsx.ubo-backup"};
  base::remove_leftover_temporaries(modsettings_path(*user).parent_path(), own_list_names,
                                    faults.folders);

  const Folder package = package_path(*user);
  // The package goes in before the list names it. If the edit then fails, a package lies there
  // unlisted, which bg3_detect reports as not installed; the other order could leave the list
  // naming a package that is absent.
  if (auto copied = base::copy_whole_file(*source / std::string(package_name), package,
                                          {.faults = faults.files});
      !copied)
    return InstallResult::copy_failed(
        fmt::format("拷贝 {} 失败：{}", package_name, copied.error()));

  if (auto failure = enable_in_mod_list(*user, faults.files))
    return InstallResult::copy_failed(std::move(*failure));

  // The marker comes last and its result is dropped, because by now the mod is in place and
  // enabled. A missing marker costs only the version shown.
  if (auto version = shipped_bg3_version(*source))
    (void)base::replace_file_atomically(version_marker(*user), *version, faults.files);

  log.write("bg3", fmt::format("mod installed -> {}", base::path_text(package)));
  // A missing Script Extender does not fail the install; it is handed back with the success as a
  // missing dependency.
  return InstallResult::ok({std::string(package_name)}, std::nullopt, bg3_missing_deps());
}

}  // namespace ubo::games
