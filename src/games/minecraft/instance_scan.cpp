/*
 * Turns a list of candidate folders into one list of game instances, each with its version, loader
 * and fit to the shipped jar. scan_minecraft_roots first merges equal roots, then tries the
 * readers on each root from the most specific layout to the most general, and last merges the
 * records, since different roots can lead to one game folder. The needed range and the default
 * isolation are read once at the start and handed down through ScanContext. The readers answer
 * none when their marker file cannot be read, which is what lets the next one try.
 */
#include "games/minecraft/instance_scan.h"

#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "games/minecraft/fit.h"
#include "games/minecraft/game_folder.h"
#include "games/minecraft/launcher_roots.h"
#include "games/minecraft/mod_toml.h"
#include "games/minecraft/version_folders.h"
#include "games/minecraft/version_json.h"
#include "games/steam.h"

namespace ubo::games::minecraft {

namespace {

// The value of the first "name=" line of instance.cfg.
std::optional<std::string> instance_cfg_name(const Folder& dir) {
  auto bytes = base::read_regular_file_if_exists(dir / "instance.cfg");
  if (!bytes || !*bytes || !base::is_valid_utf8(**bytes)) return std::nullopt;
  std::string_view text = **bytes;
  while (!text.empty()) {
    std::string_view line = base::take_line(text);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 5 && line.starts_with("name=")) {
      const std::string_view value = base::trim_unicode(line.substr(5));
      // The first name line decides: when it is blank the search stops and the caller falls back
      // to the folder's name, even if a later line has one.
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> shipped_needs(const ShippedMods& mods) {
  auto jar = locate_minecraft_mod_jar(mods);
  if (!jar) return std::nullopt;
  return read_neoforge_dependency_ranges(*jar).minecraft;
}

// The first install that states an isolation value wins; 4 stands in when no install does.
std::uint8_t pcl_default_isolation() {
  for (const auto& install : find_pcl_install_dirs())
    if (auto isolation = read_pcl_settings(install).version_isolation) return *isolation;
  return 4;
}

bool parent_named_versions(const Folder& dir) {
  const Folder parent = parent_folder(dir);
  auto name = last_plain_name(parent);
  return name && base::equals_ascii_nocase(*name, "versions");
}

}  // namespace

// The instance itself, or the instance whose game folder (minecraft or .minecraft) it is.
static std::optional<McInstance> read_mmc_family(const Folder& dir,
                                                 const std::optional<std::string>& name,
                                                 const std::optional<std::string>& needs) {
  // A user may point at the game folder inside an instance. For pack/.minecraft the marker file
  // lies one level up, so the parent is read and gives the same record as pack itself.
  if (auto instance = read_multimc_instance(dir, needs)) return instance;
  const std::string lower = base::to_lower_full(name.value_or(""));
  if ((lower == "minecraft" || lower == ".minecraft") &&
      base::is_file(parent_folder(dir) / "mmc-pack.json"))
    return read_multimc_instance(parent_folder(dir), needs);
  return std::nullopt;
}

std::optional<McInstance> read_multimc_instance(const Folder& dir,
                                                const std::optional<std::string>& needs) {
  auto pack = read_json_file(dir / "mmc-pack.json");
  if (!pack) return std::nullopt;
  Folder game = dir / "minecraft";
  // The plain name wins when both folders exist. When neither does, the record still points at the
  // minecraft folder, which may not have been made yet.
  if (!base::is_folder(game) && base::is_folder(dir / ".minecraft")) game = dir / ".minecraft";
  McVersionInfo info;
  info.loader = "vanilla";
  if (const json::Value* components = pack->find("components");
      components && components->is_array()) {
    // The order of the components counts: a later loader replaces an earlier one, and without a
    // known loader the instance stays vanilla.
    for (const auto& component : components->as_array()) {
      const std::string* uid = text_member(component, "uid");
      if (!uid) continue;
      if (*uid == "net.minecraft") {
        const std::string* version = text_member(component, "version");
        // A net.minecraft component without a version text sets the version back to none, even
        // when an earlier one had given it.
        info.mc_version = version ? std::optional<std::string>(*version) : std::nullopt;
      } else if (*uid == "net.neoforged") {
        info.loader = "neoforge";
      } else if (*uid == "net.minecraftforge") {
        info.loader = "forge";
      } else if (*uid == "org.quiltmc.quilt-loader") {
        info.loader = "quilt";
      } else if (*uid == "net.fabricmc.fabric-loader") {
        info.loader = "fabric";
      }
    }
  }
  std::string name = instance_cfg_name(dir).value_or(folder_display_name(dir));
  const McFit fit = judge_fit(info.loader, info.mc_version, needs);
  return build_mc_instance(game, std::move(name), fit, info);
}

std::optional<McInstance> read_curseforge_instance(const Folder& dir,
                                                   const std::optional<std::string>& needs) {
  auto manifest = read_json_file(dir / "minecraftinstance.json");
  if (!manifest) return std::nullopt;
  McVersionInfo info;
  info.loader = "vanilla";
  if (const json::Value* base_loader = manifest->find("baseModLoader")) {
    if (const std::string* name = text_member(*base_loader, "name")) {
      // The hyphen belongs to the test: neoforge-21.1.77 does not start with forge-, so the
      // loaders cannot be mistaken for one another. A name that matches none leaves vanilla.
      for (const char* loader : {"neoforge", "forge", "fabric", "quilt"}) {
        if (name->starts_with(std::string(loader) + "-")) {
          info.loader = loader;
          break;
        }
      }
    }
  }
  if (const std::string* version = text_member(*manifest, "gameVersion"))
    info.mc_version = *version;
  const std::string* name = text_member(*manifest, "name");
  const McFit fit = judge_fit(info.loader, info.mc_version, needs);
  return build_mc_instance(dir, name && !name->empty() ? *name : folder_display_name(dir), fit,
                           info);
}

std::optional<std::string> listed_needs(const std::optional<std::string>& range) {
  if (!range) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode(*range);
  // A comma marks a real range, which is kept with its brackets: [1.21.1] becomes 1.21.1, while
  // [1.21,1.21.1] stays whole. The size test keeps a lone bracket from serving as both ends.
  if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']' &&
      trimmed.substr(1, trimmed.size() - 2).find(',') == std::string_view::npos)
    return std::string(trimmed.substr(1, trimmed.size() - 2));
  return std::string(trimmed);
}

McInstanceList scan_minecraft_roots(const ShippedMods& mods, const std::vector<McRoot>& roots) {
  ScanContext context;
  context.needs = shipped_needs(mods);
  context.pcl_default = pcl_default_isolation();

  std::vector<McRoot> merged;
  // keys[i] belongs to merged[i], so both vectors must grow together. The first root of a key
  // keeps its place and path, and the user's choice is carried over from any later duplicate.
  std::vector<std::string> keys;
  for (const auto& root : roots) {
    std::string key = mc_dir_key(root.path);
    bool known = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != key) continue;
      merged[i].user_chosen = merged[i].user_chosen || root.user_chosen;
      known = true;
      break;
    }
    if (known) continue;
    merged.push_back(root);
    keys.push_back(std::move(key));
  }

  std::vector<McInstance> found;
  for (const auto& root : merged) {
    const Folder dir = parent_if_mods_dir(root.path);
    // A root whose path is not UTF-8 (a listed folder of that name) gives nothing, like one
    // that cannot be read.
    if (!base::is_valid_utf8(dir.native()) || !base::is_folder(dir)) continue;
    // Compared with the size after the readers ran, this tells whether this root gave a record,
    // whatever the earlier roots gave.
    const std::size_t before = found.size();
    const auto own_name = last_plain_name(dir);
    if (parent_named_versions(dir) && own_name && base::is_file(dir / (*own_name + ".json"))) {
      // For mc/versions/1.21.1 holding 1.21.1.json the root is mc, two levels up. The whole root
      // is resolved then, not this one setup alone.
      const Folder whole = parent_folder(parent_folder(dir));
      if (base::path_exists(whole)) resolve_version_game_dirs(whole, context, found);
    } else if (auto instance = read_mmc_family(dir, own_name, context.needs)) {
      found.push_back(std::move(*instance));
    } else if (auto curse = read_curseforge_instance(dir, context.needs)) {
      found.push_back(std::move(*curse));
    } else {
      resolve_version_game_dirs(resolve_dot_minecraft(dir), context, found);
    }
    // Only a folder that exists gets this far, so a chosen folder that is gone yields no record
    // either. The fit is unknown because nothing readable named a version.
    if (root.user_chosen && found.size() == before) {
      const Folder folder = resolve_dot_minecraft(dir);
      found.push_back(
          build_mc_instance(folder, folder_display_name(folder), McFit::unknown, std::nullopt));
    }
  }

  McInstanceList list;
  // Runs parallel to list.instances. A better record takes over the place of the one it replaces,
  // so the order of first discovery stays and its key still holds.
  std::vector<std::string> record_keys;
  for (auto& instance : found) {
    std::string key = mc_dir_key(instance.dir);
    bool known = false;
    for (std::size_t i = 0; i < record_keys.size(); ++i) {
      if (record_keys[i] != key) continue;
      // Strictly better only: on equal rank the record found first is kept.
      if (fit_rank(instance.fit) > fit_rank(list.instances[i].fit))
        list.instances[i] = std::move(instance);
      known = true;
      break;
    }
    if (known) continue;
    list.instances.push_back(std::move(instance));
    record_keys.push_back(std::move(key));
  }
  // The fits were judged with the range as the jar states it; only the reported text is shortened.
  list.needs = listed_needs(context.needs);
  return list;
}

}  // namespace ubo::games::minecraft
