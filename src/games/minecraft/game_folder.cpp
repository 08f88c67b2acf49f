/*
 * Chooses a Minecraft game folder, tells which ubomc jar its mods folder holds and swaps the
 * shipped jar in. An install finds the shipped jar, sends it through deploy_mod_jar to
 * deploy_mod_jar_when, and records the folder only once the jar is in place. scan_mod_jars serves
 * detection, the choice of the shipped jar, the look before a deployment and the removal of old
 * jars, so a change in the names it accepts reaches all four. mod_jar_lock is the state shared
 * between calls, taken before the claim on the folder.
 */
#include "games/minecraft/game_folder.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/text.h"
#include "games/minecraft/instance_store.h"
#include "games/minecraft/records.h"
#include "games/minecraft/version_text.h"
#include "manifest/games.h"
#include "platform/system/environment.h"
#include "platform/system/folder_lock.h"

namespace ubo::games::minecraft {

namespace {

constexpr std::string_view jar_prefix = "ubomc-";
constexpr std::string_view jar_suffix = ".jar";
constexpr std::string_view temp_suffix = ".ubo-tmp";

// Every jar deployment, from the page's install or from a sync, holds this lock; a
// deployment that failed half way leaves it usable (a std::mutex is released by its guard
// whatever happens).
std::mutex mod_jar_lock;

// The prefix holds no dot, so the last dot lies behind it and an accepted name has at least the 10
// bytes that jar_version_from_name asks for. A temporary such as ubomc-1.2.jar.ubo-tmp fails here,
// as ubo-tmp follows its last dot; the removal loop of a deployment relies on that.
bool is_companion_jar_name(std::string_view name) {
  if (name.size() < jar_prefix.size() || !name.starts_with(jar_prefix)) return false;
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "jar";
}

}  // namespace

std::optional<Folder> default_minecraft_dir() {
  auto appdata = platform::env_var("APPDATA");
  if (!appdata) return std::nullopt;
  Folder dir = Folder(*appdata) / ".minecraft";
  if (!is_minecraft_dir(dir)) return std::nullopt;
  return dir;
}

bool is_minecraft_dir(const Folder& dir) {
  return base::path_exists(dir / "launcher_profiles.json") || base::is_folder(dir / "versions");
}

Folder resolve_dot_minecraft(const Folder& dir) {
  Folder child = dir / ".minecraft";
  return base::is_folder(child) ? child : dir;
}

Folder parent_if_mods_dir(const Folder& path) {
  auto name = last_plain_name(path);
  if (!name || !base::equals_ascii_nocase(*name, "mods")) return path;
  Folder parent = parent_folder(path);
  // With an empty parent, or one that is no folder, the path comes back as given, so callers have
  // no error case to handle.
  if (parent.empty() || !base::is_folder(parent)) return path;
  return parent;
}

bool neoforge_present(const Folder& dir) {
  if (base::is_folder(dir / "libraries" / "net" / "neoforged" / "neoforge")) return true;
  auto entries = base::sorted_folder_entries(dir / "versions");
  if (!entries) return false;
  // Only the name is looked at, so a file counts like a folder: neoforge-21.1.77 and NeoForge-test
  // both match.
  for (const auto& entry : *entries) {
    if (base::to_lower_full(entry.filename().native()).find("neoforge") != std::string::npos)
      return true;
  }
  return false;
}

std::optional<std::string> jar_version_from_name(std::string_view name) {
  if (name.size() < jar_prefix.size() + jar_suffix.size() || !name.starts_with(jar_prefix) ||
      !name.ends_with(jar_suffix))
    return std::nullopt;
  // ubomc-1.4.2.jar has 15 bytes; less 6 for the prefix and 4 for the suffix, the 5 bytes 1.4.2
  // remain.
  return std::string(
      name.substr(jar_prefix.size(), name.size() - jar_prefix.size() - jar_suffix.size()));
}

// Keys compare piece by piece, so 1.10.0 as {1, 10, 0} beats 1.9.3 as {1, 9, 3}, where text order
// says the opposite. A key that is the start of a longer one is the smaller: 1.2 sorts below
// 1.2.0. A piece such as 2-beta counts as 0.
std::vector<std::uint32_t> jar_version_key(std::string_view version) {
  std::vector<std::uint32_t> key;
  for (auto piece : split_pieces(version, ".")) key.push_back(parse_u32(piece).value_or(0));
  return key;
}

std::optional<Folder> scan_mod_jars(const Folder& mods_dir) {
  auto entries = base::sorted_folder_entries(mods_dir);
  if (!entries) return std::nullopt;
  std::optional<Folder> best;
  std::vector<std::uint32_t> best_key;
  for (const auto& entry : *entries) {
    const std::string name = base::path_text(entry.filename());
    if (!is_companion_jar_name(name)) continue;
    const auto version = jar_version_from_name(name);
    auto key = version ? jar_version_key(*version) : std::vector<std::uint32_t>{};
    // The first jar is taken whatever its key, so a name without a readable number is still found
    // and, in a deployment, removed.
    if (!best || key > best_key) {
      best = entry;
      best_key = std::move(key);
    }
  }
  return best;
}

Result<Folder> locate_minecraft_mod_jar(const ShippedMods& mods) {
  static constexpr std::string_view development_locations[] = {"resources\\mods\\minecraft"};
  const std::string_view shipped = manifest::game::minecraft.shipped_mods;
  // A folder that exists but holds no companion jar ends in the same error as no folder at all;
  // the search does not move on to another location.
  if (auto folder = locate_shipped_mod(mods, shipped, development_locations, base::path_exists)) {
    if (auto jar = scan_mod_jars(*folder)) return *jar;
  }
  return fail("找不到随包分发的 mod jar（resources/mods/{}/ubomc-*.jar）", shipped);
}

Result<std::optional<std::string>> deploy_mod_jar_when(const Folder& jar, const Folder& mods_dir,
                                                       const JarWanted& wanted,
                                                       const base::FileFaults* faults) {
  // Locals are destroyed in reverse order: an unfinished copy is dropped while the folder claim is
  // still held, and this lock is released last.
  std::lock_guard lock(mod_jar_lock);
  if (auto error = base::create_folders(mods_dir))
    return fail("无法创建 mods 目录: {}", error.text());
  if (jar.filename().empty()) return fail("mod jar 路径异常");
  // Another launcher (another user's, a second copy) may deploy into the same folder: one
  // deployment at a time, and the look at the installed jar belongs to it, so that no
  // deployment decides on a jar that another has replaced meanwhile.
  auto claim = platform::FolderLock::claim_waiting(mods_dir);
  if (!claim) return fail("拷贝 mod jar 失败: {}", claim.error());
  // An empty wanted means always deploy. It is handed none both for a folder without a companion
  // jar and for one that cannot be listed.
  if (wanted && !wanted(scan_mod_jars(mods_dir))) return std::optional<std::string>();

  const std::string name = base::path_text(jar.filename());
  const Folder target = mods_dir / name;
  // The copy goes to a temporary of a fixed name, which the claim keeps to this deployment:
  // what a launcher that ended half way left there goes first, whatever it is (a link is
  // removed, never followed; a FIFO is never opened), and a folder there fails the copy. The
  // old jars go once the copy is whole and on the disk, then the temporary takes the jar's
  // name; a deployment that fails on the way leaves no temporary.
  const std::string temp_name = name + std::string(temp_suffix);
  auto copy = base::AtomicFile::open(target, {.faults = faults,
                                              .temp_name = temp_name,
                                              .link = base::LinkAtTarget::replaced,
                                              .bits = base::ReplacedBits::ignored});
  if (!copy) return fail("拷贝 mod jar 失败: {}", copy.error());
  if (auto error = base::copy_regular_file_into(jar, copy->file(), /*keep_time=*/false))
    return fail("拷贝 mod jar 失败: {}", error.text());
  // Every return up to this point leaves the installed jars untouched, which is why the removal
  // waits for the seal.
  if (auto sealed = copy->seal(base::Sync::flush); !sealed)
    return fail("拷贝 mod jar 失败: {}", sealed.error());

  // Each pass lists the folder afresh and removes the newest jar left, one of the target's own
  // name included. A jar that vanished after the scan is no error, since the next scan no longer
  // finds it.
  while (auto old = scan_mod_jars(mods_dir)) {
    if (auto error = base::remove_entry(*old); error && !error.not_found())
      return fail("无法清理旧的 mod jar（游戏可能开着）: {}", error.text());
  }
  if (auto committed = copy->commit(); !committed)
    return fail("拷贝 mod jar 失败: {}", committed.error());
  return std::optional<std::string>(name);
}

Result<std::string> deploy_mod_jar(const Folder& jar, const Folder& mods_dir,
                                   const base::FileFaults* faults) {
  UBO_ASSIGN_OR_RETURN(auto deployed, deploy_mod_jar_when(jar, mods_dir, nullptr, faults));
  // With no wanted to decline, a successful result holds a name, so it can be dereferenced without
  // a check.
  return std::move(*deployed);
}

std::pair<Folder, Folder> minecraft_log_dirs(std::string_view path) {
  // The order matters: D:/mc/mods first becomes D:/mc, and only then can D:/mc/.minecraft be
  // preferred. Neither returned folder is checked to exist.
  const Folder game = resolve_dot_minecraft(parent_if_mods_dir(Folder(path)));
  return {game / "logs", game / "crash-reports"};
}

std::optional<std::pair<Folder, Folder>> default_minecraft_log_dirs() {
  auto dir = default_minecraft_dir();
  if (!dir) return std::nullopt;
  return minecraft_log_dirs(dir->native());
}

DetectResult minecraft_detect(const std::optional<std::string>& override_dir) {
  DetectResult result(Game::minecraft);
  std::optional<Folder> game;
  if (override_dir) {
    Folder candidate = parent_if_mods_dir(Folder(*override_dir));
    // Existence is enough for a named folder; is_minecraft_dir is not asked. A named folder that
    // does not exist gives way to the default one.
    if (base::path_exists(candidate)) game = std::move(candidate);
  }
  if (!game) game = default_minecraft_dir();
  if (!game) return result;

  result.loader_present = neoforge_present(*game);
  if (auto jar = scan_mod_jars(*game / "mods")) {
    result.already_installed = true;
    result.installed_mod_version = jar_version_from_name(base::path_text(jar->filename()));
    // When the facts cannot be read, the jar still counts as installed, only without size and
    // time.
    if (auto facts = base::entry_facts(*jar, base::Follow::links)) {
      result.installed_mod_size = facts->size;
      // The result's time is unsigned, so a negative one is left out rather than wrapped to a huge
      // number.
      if (facts->modified_seconds() >= 0)
        result.installed_mod_time = static_cast<std::uint64_t>(facts->modified_seconds());
    }
  }
  result.game_dir = base::path_text(*game);
  return result;
}

InstallResult minecraft_install_mod(const ShippedMods& mods,
                                    const std::optional<std::filesystem::path>& store,
                                    const std::optional<std::string>& install_path) {
  // A named folder is taken without looking for game files or NeoForge; only the default folder
  // has to pass both checks.
  Folder folder;
  if (install_path) {
    folder = parent_if_mods_dir(Folder(*install_path));
  } else {
    auto dir = default_minecraft_dir();
    if (!dir || !is_minecraft_dir(*dir)) return InstallResult::game_not_found();
    if (!neoforge_present(*dir))
      return InstallResult::loader_missing(base::path_text(*dir), "NeoForge");
    folder = std::move(*dir);
  }

  auto jar = locate_minecraft_mod_jar(mods);
  if (!jar) return InstallResult::copy_failed(jar.error());
  const Folder game = resolve_dot_minecraft(folder);
  auto deployed = deploy_mod_jar(*jar, game / "mods");
  if (!deployed) return InstallResult::copy_failed(deployed.error());

  remember_minecraft_dir(store, game);
  const Folder skin_dir = skin_folder_in(game, manifest::game::minecraft);
  // A skin folder that cannot be made does not fail the install: the error is dropped and the path
  // is reported all the same.
  if (!base::path_exists(skin_dir)) (void)base::create_folders(skin_dir);
  return InstallResult::ok({*deployed}, base::path_text(skin_dir));
}

}  // namespace ubo::games::minecraft
