#include "games/stardew.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>

#include "base/digest.h"
#include "base/fs.h"
#include "base/text.h"
#include "games/deployed_mods.h"
#include "games/game_assets.h"
#include "manifest/games.h"

namespace ubo::games {

namespace {

Folder mods_dir(const Folder& game) { return game / "Mods"; }
Folder content_pack(const Folder& game) { return mods_dir(game) / "[CP] Ubo"; }
Folder skin_dir(const Folder& game) { return skin_folder_in(game, manifest::game::stardew); }
// The install keeps the user's skins in the content pack's assets folder across the pack's
// replacement, so the skin folder of the table of games must be that one.
static_assert(std::ranges::equal(manifest::game::stardew.skin_folder,
                                 std::array<std::string_view, 3>{"Mods", "[CP] Ubo", "assets"}));
Folder holding_dir(const Folder& game) {
  return mods_dir(game) / std::string(stardew_skin_holding_folder);
}

// A manifest's text: valid UTF-8 with its leading byte-order marks dropped.
std::optional<std::string> manifest_text(const Folder& manifest) {
  auto text = base::read_regular_file_if_exists(manifest);
  if (!text || !*text || !base::is_valid_utf8(**text)) return std::nullopt;
  std::string_view rest = **text;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (rest.starts_with(bom)) rest.remove_prefix(bom.size());
  return std::string(rest);
}

const std::string* string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member && member->is_string() ? &member->as_string() : nullptr;
}

void add_required(std::vector<std::string>& required, const std::string& unique_id) {
  std::string id = base::to_lower_full(unique_id);
  for (const auto& known : required)
    if (known == id) return;
  required.push_back(std::move(id));
}

// The identifiers that one companion manifest requires, in manifest order.
void collect_required(const json::Value& manifest, std::vector<std::string>& required) {
  if (const json::Value* pack_for = manifest.find("ContentPackFor"))
    if (const std::string* id = string_member(*pack_for, "UniqueID")) add_required(required, *id);
  const json::Value* deps = manifest.find("Dependencies");
  if (!deps || !deps->is_array()) return;
  for (const auto& dep : deps->as_array()) {
    const json::Value* is_required = dep.find("IsRequired");
    if (is_required && is_required->is_bool() && !is_required->as_bool()) continue;
    if (const std::string* id = string_member(dep, "UniqueID")) add_required(required, *id);
  }
}

}  // namespace

bool stardew_exe_present(const Folder& folder) { return is_stardew_game_dir(folder); }

bool smapi_present(const Folder& game) { return base::path_exists(game / "StardewModdingAPI.exe"); }

std::optional<std::string> read_smapi_manifest_version(const Folder& manifest) {
  auto text = manifest_text(manifest);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  if (const std::string* version = string_member(*value, "Version")) return *version;
  return std::nullopt;
}

std::optional<json::Value> read_smapi_manifest(const Folder& manifest) {
  auto text = manifest_text(manifest);
  if (!text) return std::nullopt;
  auto value = json::parse(strip_json_line_comments(*text));
  if (!value) {
    std::fprintf(stderr, "[stardew] unreadable manifest %s: %s\n",
                 base::path_text(manifest).c_str(), value.error().c_str());
    return std::nullopt;
  }
  return std::move(value).value();
}

std::string strip_json_line_comments(std::string_view text) {
  std::string out;
  bool first = true;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (base::trim_unicode(line).starts_with("//")) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

KnownDependency known_stardew_dependency(std::string_view unique_id) {
  if (unique_id == "pathoschild.contentpatcher")
    return {"Content Patcher", "https://www.nexusmods.com/stardewvalley/mods/1915"};
  return {std::string(unique_id), std::nullopt};
}

void collect_installed_unique_ids(const Folder& folder, int depth, std::set<std::string>& ids) {
  if (depth > 3) return;
  auto entries = base::sorted_folder_entries(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!base::is_folder(entry)) continue;
    const Folder manifest = entry / "manifest.json";
    if (!base::is_file(manifest)) {
      collect_installed_unique_ids(entry, depth + 1, ids);
      continue;
    }
    if (auto value = read_smapi_manifest(manifest))
      if (const std::string* id = string_member(*value, "UniqueID"))
        ids.insert(base::to_lower_full(*id));
  }
}

std::vector<MissingDep> collect_stardew_missing_deps(const Folder& game) {
  const Folder mods = mods_dir(game);
  if (!base::is_folder(mods)) return {};
  std::vector<std::string> required;
  for (auto name : stardew_companion_folders)
    if (auto manifest = read_smapi_manifest(mods / std::string(name) / "manifest.json"))
      collect_required(*manifest, required);
  if (required.empty()) return {};
  std::set<std::string> installed;
  collect_installed_unique_ids(mods, 0, installed);
  std::vector<MissingDep> missing;
  for (auto& id : required) {
    if (installed.contains(id)) continue;
    KnownDependency known = known_stardew_dependency(id);
    missing.push_back(MissingDep{id, std::move(known.name), std::move(known.url)});
  }
  return missing;
}

void migrate_legacy_stardew_mods(const Folder& game, const base::TreeFaults* faults) {
  const Folder mods = mods_dir(game);
  for (auto name : stardew_legacy_folders) {
    const Folder legacy = mods / std::string(name);
    if (!base::path_exists(legacy)) continue;
    if (base::is_folder(legacy / "assets")) {
      const Folder target =
          base::is_folder(content_pack(game)) ? skin_dir(game) : holding_dir(game);
      (void)base::create_folders(target);
      // Skins already at the target are newer than the legacy ones.
      if (!base::copy_folder_contents(legacy / "assets", target, base::ExistingFile::keep, faults))
        continue;
    }
    (void)base::remove_tree(legacy, faults);
  }
}

Result<Folder> locate_stardew_mod_source(const ShippedMods& mods) {
  static constexpr std::string_view development_locations[] = {"resources\\mods\\stardew"};
  const std::string_view shipped = manifest::game::stardew.shipped_mods;
  if (auto found = locate_shipped_mod(mods, shipped, development_locations, base::path_exists))
    return *found;
  return fail("找不到随包分发的 mod 源文件（resources/mods/{}）", shipped);
}

DetectResult stardew_detect(const std::optional<std::string>& override_dir,
                            const base::TreeFaults* faults) {
  DetectResult result(Game::stardew);
  std::optional<Folder> game =
      detect_game_dir(override_dir, [] { return find_stardew_game_dir(); });
  if (!game) return result;

  migrate_legacy_stardew_mods(*game, faults);
  result.smapi_present = smapi_present(*game);
  result.already_installed = true;
  for (auto name : stardew_companion_folders)
    if (!base::path_exists(mods_dir(*game) / std::string(name))) {
      result.already_installed = false;
      break;
    }
  const Folder mod = mods_dir(*game) / "UboMod";
  result.installed_mod_version = read_smapi_manifest_version(mod / "manifest.json");
  (void)read_installed_file_facts(mod / "UboMod.dll", result);
  result.missing_deps = collect_stardew_missing_deps(*game);
  result.game_dir = base::path_text(*game);
  return result;
}

namespace {

// The record, in the content pack, of the skins the launcher shipped with it.
constexpr std::string_view shipped_record_name = ".ubo-shipped.json";

struct ShippedAsset {
  std::uint64_t size = 0;
  std::string sha256;
};
// By path below the pack's assets, "/" between the names.
using ShippedAssets = std::map<std::string, ShippedAsset>;

// The record of the files below `assets`: {"assets":{"<path>":{"sha256":"…","size":n},…}}.
// A name that is not UTF-8 is left out (such a file counts as the user's).
Result<std::string> shipped_record_of(const Folder& assets) {
  UBO_ASSIGN_OR_RETURN(auto files, base::walk_files(assets));
  json::Object record;
  for (const auto& file : files) {
    auto facts = base::entry_facts(file, base::Follow::no_links);
    if (!facts || facts->kind != base::FileKind::regular) continue;
    std::string relative = file.lexically_relative(assets).generic_string();
    if (!base::is_valid_utf8(relative)) continue;
    UBO_ASSIGN_OR_RETURN(auto digest, base::sha256_file(file));
    record.set(std::move(relative), json::Object::from_members({{"sha256", base::hex_lower(digest)},
                                                                {"size", facts->size}}));
  }
  return json::to_pretty(json::Object::from_members({{"assets", std::move(record)}}));
}

// The pack's record; none when it has none (a pack of an earlier release) or one that cannot
// be read whole.
std::optional<ShippedAssets> read_shipped_record(const Folder& pack) {
  auto text = base::read_regular_file_if_exists(pack / std::string(shipped_record_name));
  if (!text || !*text) return std::nullopt;
  auto value = json::parse(**text);
  if (!value) return std::nullopt;
  const json::Value* assets = value->find("assets");
  if (!assets || !assets->is_object()) return std::nullopt;
  ShippedAssets record;
  for (const auto& [path, facts] : assets->as_object()) {
    const std::string* sha256 = string_member(facts, "sha256");
    const json::Value* size = facts.find("size");
    if (!sha256 || !size || size->type() != json::Type::unsigned_integer) return std::nullopt;
    record[path] = ShippedAsset{size->as_unsigned(), *sha256};
  }
  return record;
}

// The user's files among the skins in `assets`: those the record does not name or whose
// content differs from it; every file when there is no record.
base::CopyFilter users_skins(const Folder& assets, std::optional<ShippedAssets> record) {
  return [assets, record = std::move(record)](const Folder& relative) {
    if (!record) return true;
    auto shipped = record->find(relative.generic_string());
    if (shipped == record->end()) return true;
    const Folder file = assets / relative;
    auto facts = base::entry_facts(file, base::Follow::no_links);
    if (!facts || facts->kind != base::FileKind::regular || facts->size != shipped->second.size)
      return true;
    auto digest = base::sha256_file(file);
    return !digest || base::hex_lower(*digest) != shipped->second.sha256;
  };
}

// What an install of an earlier release left in <game>\.ubo-mod-old when it was cut off: the
// companion folders it had moved there (their skins had gone to the holding folder first),
// and the folder itself once nothing else is in it.
void remove_stale_old_folders(const Folder& game, const base::TreeFaults* faults) {
  const Folder root = game / std::string(stardew_old_folder_root);
  if (!base::is_folder(root)) return;
  for (auto name : stardew_companion_folders)
    (void)base::remove_tree(root / std::string(name), faults);
  (void)base::remove_empty_folder(root);
}

// The player's options, which the mod and the content pack keep in the config.json at the top
// of their folders: the old folder's file replaces a shipped one in the new folder before the
// two are exchanged, so that the exchange puts them in place together. A config.json that is
// no regular file is not the player's and is not carried. The error names the old file.
Status carry_player_config(const Folder& installed, const base::StagedFolder& folder,
                           const base::FileFaults* faults) {
  const Folder config = installed / "config.json";
  if (base::file_kind(config, base::Follow::no_links) != base::FileKind::regular) return {};
  if (auto copied =
          base::copy_whole_file(config, folder.path() / "config.json", {.faults = faults});
      !copied)
    return fail("{}: {}", base::path_text(config), copied.error());
  return {};
}

// The heart of an install: the source checked, then each companion folder built complete
// beside its place (with the player's config.json of the old folder; the content pack with
// the record of its shipped skins, and the held skins over them), then the built folders
// exchanged with the installed ones, the first put back when the second cannot be. The
// failure text, or none when the new folders are in place (the old ones are removed).
// `restored` tells whether the held skins went into the new pack.
std::optional<std::string> replace_companion_folders(const Folder& game, const Folder& source,
                                                     bool holding, bool& restored,
                                                     const InstallFaults& faults) {
  for (auto name : stardew_companion_folders)
    if (!base::path_exists(source / std::string(name)))
      return fmt::format("缺少 mod 源文件夹: {}", name);

  const Folder mods = mods_dir(game);
  // A failure leaves every companion folder as it was; the text says the old mod was put back
  // only when there was one.
  const bool had_old_mod = std::ranges::any_of(stardew_companion_folders, [&](auto name) {
    return base::path_exists(mods / std::string(name));
  });
  auto copy_failed = [had_old_mod](std::string_view name, std::string_view error) {
    return had_old_mod ? fmt::format("拷贝 {} 失败，旧 mod 已放回: {}", name, error)
                       : fmt::format("拷贝 {} 失败: {}", name, error);
  };
  std::vector<base::StagedFolder> staged;
  for (auto name : stardew_companion_folders) {
    // The copy's failures name the companion folder's paths, never the temporary's: one that
    // cannot be made is the companion folder that the copy could not make.
    const Folder installed = mods / std::string(name);
    auto folder = base::StagedFolder::create(installed, faults.folders);
    if (!folder)
      return copy_failed(name, fmt::format("{}: {}", base::path_text(installed), folder.error()));
    if (auto copied = folder->copy_in(source / std::string(name), base::ExistingFile::overwrite);
        !copied)
      return copy_failed(name, copied.error());
    if (auto carried = carry_player_config(installed, *folder, faults.files); !carried)
      return copy_failed(name, carried.error());
    if (folder->target() == content_pack(game)) {
      const Folder assets = folder->path() / "assets";
      (void)base::create_folders(assets);
      auto record = shipped_record_of(assets);
      if (!record) return copy_failed(name, record.error());
      if (auto written = base::replace_file_atomically(
              folder->path() / std::string(shipped_record_name), *record, faults.files);
          !written)
        return copy_failed(name, written.error());
      if (holding)
        restored =
            base::copy_folder_contents(holding_dir(game), assets, base::ExistingFile::overwrite,
                                       faults.folders, {}, base::FileWrites::in_place)
                .ok();
    }
    staged.push_back(std::move(*folder));
  }

  for (std::size_t i = 0; i < staged.size(); ++i) {
    // Whether there is an old folder to move aside, asked before the exchange that moves it.
    const bool had_old_folder = base::path_exists(staged[i].target());
    if (auto swapped = staged[i].swap_in(); !swapped) {
      for (std::size_t j = i; j-- > 0;) (void)staged[j].swap_back();
      const std::string_view name = stardew_companion_folders[i];
      if (!had_old_folder)  // the new folder could not take a free place: its copy failed
        return copy_failed(
            name, fmt::format("{}: {}", base::path_text(staged[i].target()), swapped.error()));
      return fmt::format(
          "无法移开旧的 {}，旧 mod 原样留着（星露谷开着时会这样，关掉游戏再打开面板就会更新）: {}",
          name, swapped.error());
    }
  }
  return std::nullopt;  // the old folders go with `staged`
}

}  // namespace

InstallResult stardew_install_mod(const ShippedMods& mods,
                                  const std::optional<std::string>& install_path,
                                  const InstallFaults& faults) {
  std::optional<Folder> game =
      install_game_dir(install_path, stardew_exe_present, [] { return find_stardew_game_dir(); });
  if (!game) return InstallResult::game_not_found();
  if (!smapi_present(*game)) return InstallResult::loader_missing(base::path_text(*game), "SMAPI");

  auto source = locate_stardew_mod_source(mods);
  if (!source) return InstallResult::copy_failed(source.error());
  if (auto error = base::create_folders(mods_dir(*game)))
    return InstallResult::copy_failed(fmt::format("无法创建 Mods 目录: {}", error.text()));
  auto claim = claim_install_folder(mods_dir(*game), stardew_companion_folders, faults.folders);
  if (!claim)
    return InstallResult::copy_failed(fmt::format("无法创建 Mods 目录: {}", claim.error()));
  remove_stale_old_folders(*game, faults.folders);

  migrate_legacy_stardew_mods(*game, faults.folders);

  // The user's skins are kept aside; the skins the launcher shipped come new with the pack.
  const Folder skins = skin_dir(*game);
  const Folder holding = holding_dir(*game);
  if (base::is_folder(skins)) {
    if (auto error = base::create_folders(holding))
      return InstallResult::copy_failed(fmt::format("无法创建皮肤备份目录: {}", error.text()));
    if (auto backed_up = base::copy_folder_contents(
            skins, holding, base::ExistingFile::overwrite, faults.folders,
            users_skins(skins, read_shipped_record(content_pack(*game))));
        !backed_up)
      return InstallResult::copy_failed(
          fmt::format("无法备份用户皮肤文件，安装已中止: {}", backed_up.error()));
  }
  // Also skins left by the migration or by an earlier install whose restore failed.
  const bool holding_skins = base::is_folder(holding);

  bool restored = false;
  std::optional<std::string> failure =
      replace_companion_folders(*game, *source, holding_skins, restored, faults);
  if (failure && holding_skins) {
    // Into the pack as it stands; each file is replaced whole.
    (void)base::create_folders(skins);
    restored =
        base::copy_folder_contents(holding, skins, base::ExistingFile::overwrite, faults.folders)
            .ok();
  }
  if (holding_skins && restored) (void)base::remove_tree(holding, faults.folders);

  if (failure) return InstallResult::copy_failed(std::move(*failure));
  std::vector<std::string> installed;
  for (auto name : stardew_companion_folders) installed.emplace_back(name);
  return InstallResult::ok(std::move(installed), base::path_text(skins),
                           collect_stardew_missing_deps(*game));
}

std::optional<std::string> stardew_cp_path() {
  auto game = find_stardew_game_dir();
  if (!game || !base::path_exists(content_pack(*game))) return std::nullopt;
  return base::path_text(content_pack(*game));
}

std::optional<std::string> stardew_get_skin_dir() {
  auto game = find_stardew_game_dir();
  if (!game || !base::is_folder(skin_dir(*game))) return std::nullopt;
  return base::path_text(skin_dir(*game));
}

Result<std::vector<std::uint8_t>> stardew_read_asset(std::string_view asset_path,
                                                     const std::optional<std::string>& game_dir) {
  // Refused before the game is looked up, so that nothing is read for such a path.
  auto relative = content_asset_relative(asset_path);
  if (!relative) return std::move(relative).take_error();
  std::optional<Folder> game =
      game_dir ? std::optional<Folder>(Folder(*game_dir)) : find_stardew_game_dir();
  if (!game) return fail("无法定位星露谷安装目录");
  return read_content_asset(*game, *relative);
}

Result<std::string> stardew_save_sprite_ext(const Result<Folder>& downloads,
                                            std::string_view json) {
  if (!downloads) return fail("Cannot get download dir: {}", downloads.error());
  const Folder file = *downloads / "sprite_ext.json";
  if (auto written = base::replace_file_atomically(file, json); !written)
    return fail("Write failed: {}", written.error());
  return base::path_text(file);
}

Result<std::string> stardew_save_sprite_sheet(const Result<Folder>& downloads,
                                              const std::vector<std::uint8_t>& data) {
  return save_sprite_sheet(downloads, {"", "character.png", "无法创建下载目录: {}"}, data);
}

}  // namespace ubo::games
