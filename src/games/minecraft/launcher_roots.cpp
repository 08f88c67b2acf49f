/*
 * Gathers candidate game folders from the traces launchers leave: registry values, settings files
 * and instance folders, with the folder walk added last. discover_launcher_roots calls one reader
 * per launcher and appends what each gives, without removing repeats or checking that every folder
 * exists. A source that is missing or unreadable adds nothing and does not stop the others. The
 * small text helpers return views into the text they are given, so that text must outlive them.
 */
#include "games/minecraft/launcher_roots.h"

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"
#include "games/minecraft/folder_walk.h"
#include "games/minecraft/version_json.h"
#include "games/minecraft/version_text.h"
#include "games/steam.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/registry.h"
#include "platform/system/environment.h"

namespace ubo::games::minecraft {

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

// Double quotes and apostrophes off both ends.
std::string_view strip_quotes(std::string_view text, std::string_view quotes) {
  // The second argument is a set of characters, and each end is stripped on its own: quotes need
  // not be paired, and several in a row all go.
  while (!text.empty() && quotes.find(text.front()) != std::string_view::npos)
    text.remove_prefix(1);
  while (!text.empty() && quotes.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode(text);
  // The trimmed view points into the same text, so the distance between the starts is the number
  // of leading bytes to drop: two for two spaces before a word. Trailing blanks stay. An empty
  // result is returned as it is, as its pointer need not lie in the text.
  return trimmed.empty() ? trimmed
                         : text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// A registry value as text: REG_SZ, REG_EXPAND_SZ, or REG_MULTI_SZ with its strings on lines.
std::optional<std::string> registry_text(const platform::RegistryValue& value) {
  if (value.text) return value.text;
  if (value.type == platform::RegistryType::multi_sz && value.strings) {
    std::string joined;
    for (std::size_t i = 0; i < value.strings->size(); ++i) {
      if (i) joined += '\n';
      joined += (*value.strings)[i];
    }
    return joined;
  }
  return std::nullopt;
}

std::optional<std::string> registry_text(std::string_view key, std::string_view name) {
  // A missing key, a missing value and a value that is not text all give none; callers do not tell
  // them apart.
  auto opened = platform::open_registry_key(platform::RegistryRoot::current_user, key);
  if (!opened) return std::nullopt;
  const platform::RegistryValue* value = opened->find(name);
  if (!value) return std::nullopt;
  return registry_text(*value);
}

void append(std::vector<Folder>& out, std::vector<Folder> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Prism Launcher and PolyMC: the instances in the folder that InstanceDir names.
std::vector<Folder> multimc_instances(const Folder& launcher, std::string_view cfg_name) {
  auto bytes = base::read_regular_file_if_exists(launcher / std::string(cfg_name));
  if (!bytes || !*bytes || !base::is_valid_utf8(**bytes)) return {};
  std::string value;
  std::string_view text = **bytes;
  while (!text.empty()) {
    const std::string_view line = base::trim_unicode(without_cr(base::take_line(text)));
    if (!line.starts_with("InstanceDir=")) continue;
    // 12 is the length of InstanceDir= with its equals sign. The first such line ends the search,
    // even when its value is empty.
    value = std::string(strip_quotes(base::trim_unicode(line.substr(12)), "\""));
    break;
  }
  // No such line and an empty value come to the same: the folder instances beside the settings
  // file.
  if (value.empty()) value = "instances";
  std::string unescaped;
  // Undoes the escapes of the settings file. A doubled backslash becomes one slash, so
  // D:\\mc\\inst turns into D:/mc/inst, and \# becomes #. The extra step of i consumes the pair's
  // second character, which would otherwise start a pair of its own; a lone backslash is kept.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') {
      unescaped += '/';
      ++i;
    } else if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '#') {
      unescaped += '#';
      ++i;
    } else {
      unescaped += value[i];
    }
  }
  // The last step of the launcher's own rule turns "/" into the platform's separator, which
  // here is "/" itself.
  const Folder dir = Folder(unescaped).is_absolute() ? Folder(unescaped) : launcher / unescaped;
  return subdirs_holding_file(dir, "mmc-pack.json");
}

std::vector<Folder> curseforge_roots(const Folder& appdata, const std::optional<Folder>& home,
                                     const std::optional<Folder>& docs) {
  // These are guesses in part and none is checked here: a root without a listable Instances folder
  // drops out in curseforge_instance_dirs.
  std::vector<Folder> roots;
  if (auto root = registry_text("SOFTWARE\\Overwolf\\CurseForge", "minecraft_root")) {
    const std::string_view trimmed = base::trim_unicode(*root);
    if (!trimmed.empty()) roots.emplace_back(std::string(trimmed));
  }
  if (auto storage = read_json_file(appdata / "CurseForge" / "storage.json")) {
    std::optional<json::Value> settings;
    // The settings come in two shapes: a string that holds JSON text of its own, which is parsed a
    // second time, or the value directly. A string that does not parse leaves no settings.
    if (const json::Value* member = storage->find("minecraft-settings")) {
      if (member->is_string()) {
        if (auto parsed = json::parse(member->as_string())) settings = std::move(*parsed);
      } else {
        settings = *member;
      }
    }
    if (settings) {
      if (const std::string* root = text_member(*settings, "minecraftRoot")) {
        const std::string_view trimmed = base::trim_unicode(*root);
        if (!trimmed.empty()) roots.emplace_back(std::string(trimmed));
      }
    }
  }
  if (home) roots.push_back(*home / "curseforge" / "minecraft");
  if (docs) {
    roots.push_back(*docs / "curseforge" / "minecraft");
    roots.push_back(*docs / "Curse" / "Minecraft");
  }
  return roots;
}

}  // namespace

std::optional<std::string> read_text_lossy(const Folder& path) {
  auto bytes = base::read_regular_file_if_exists(path);
  if (!bytes || !*bytes) return std::nullopt;
  // Bytes that are not UTF-8 are replaced instead of refusing the file, unlike in read_json_file,
  // so one odd path does not hide the other settings. Byte order marks are then dropped from the
  // front, however many there are.
  std::string text = base::utf8_lossy(**bytes);
  std::size_t skip = 0;
  while (std::string_view(text).substr(skip).starts_with(bom)) skip += bom.size();
  return text.substr(skip);
}

std::optional<json::Value> read_json_file(const Folder& path) {
  auto bytes = base::read_regular_file_if_exists(path);
  if (!bytes || !*bytes || !base::is_valid_utf8(**bytes)) return std::nullopt;
  auto parsed = json::parse(**bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> find_setting_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::string_view line = trim_start(without_cr(base::take_line(text)));
    if (!line.starts_with(key)) continue;
    line = trim_start(line.substr(key.size()));
    // The colon must follow the key, with blanks allowed between, so a search for LaunchFolder
    // passes over a line starting LaunchFolderSelect. Only this first colon is cut off:
    // LaunchFolderSelect: "D:/mc" gives D:/mc with its drive colon intact.
    if (!line.starts_with(':')) continue;
    return std::string(strip_quotes(base::trim_unicode(line.substr(1)), "\"'"));
  }
  return std::nullopt;
}

// Entries are separated by | and may carry a label before >. With the base E:/PCL, the text
// Main>$.minecraft|Old>D:/mc gives E:/PCL/.minecraft and D:/mc. A piece starting with $ is
// relative to the base and is dropped when there is none.
std::vector<Folder> split_launch_folders(std::string_view text, const std::optional<Folder>& base) {
  std::vector<Folder> folders;
  for (std::string_view piece : split_pieces(text, "|")) {
    if (const std::size_t arrow = piece.find('>'); arrow != std::string_view::npos)
      piece = piece.substr(arrow + 1);
    piece = base::trim_unicode(piece);
    if (piece.empty()) continue;
    if (piece.front() == '$') {
      if (base) folders.push_back(*base / std::string(piece.substr(1)));
      continue;
    }
    folders.emplace_back(std::string(piece));
  }
  return folders;
}

std::string read_pcl_settings_text(const Folder& pcl_dir) {
  std::string text;
  bool first = true;
  // The order is a precedence: find_setting_value takes the first match, so a key in both files is
  // read from Setup.ini. The line break between the parts keeps the last line of one from running
  // into the first of the other.
  for (const char* name : {"Setup.ini", "config.v1.yml"}) {
    auto part = read_text_lossy(pcl_dir / name);
    if (!part) continue;
    if (!first) text += '\n';
    text += *part;
    first = false;
  }
  return text;
}

std::vector<Folder> find_pcl_install_dirs() {
  auto key = platform::open_registry_key(platform::RegistryRoot::current_user,
                                         "Software\\Microsoft\\DirectX\\UserGpuPreferences");
  if (!key) return {};
  std::vector<Folder> dirs;
  // The names of these values are read as program paths, so each .exe points at a folder that may
  // be an install; a settings file in its PCL folder is the proof. Two programs in one folder give
  // one install.
  for (const auto& value : key->values()) {
    if (!base::to_lower_full(value.name).ends_with(".exe")) continue;
    const Folder install = Folder(value.name).parent_path();
    if (install.empty()) continue;
    if (!base::is_file(install / "PCL" / "Setup.ini") &&
        !base::is_file(install / "PCL" / "config.v1.yml"))
      continue;
    if (std::find(dirs.begin(), dirs.end(), install) != dirs.end()) continue;
    dirs.push_back(install);
  }
  return dirs;
}

PclSettings read_pcl_settings(const Folder& install_dir) {
  PclSettings settings;
  const std::string text = read_pcl_settings_text(install_dir / "PCL");
  std::vector<Folder> candidates{install_dir};
  // The install folder and its direct entries are tried, no deeper, and only those holding a
  // versions folder are kept. The selected folder comes after them and is not tested.
  if (auto entries = base::sorted_folder_entries(install_dir))
    candidates.insert(candidates.end(), entries->begin(), entries->end());
  for (auto& candidate : candidates)
    if (base::is_folder(candidate / "versions")) settings.folders.push_back(std::move(candidate));
  if (auto select = find_setting_value(text, "LaunchFolderSelect"))
    append(settings.folders, split_launch_folders(*select, install_dir));
  if (auto isolation = find_setting_value(text, "LaunchArgumentIndieV2")) {
    // Text that is no number, or one above 255 that would not fit the field, leaves the setting
    // unset, so pcl_default_isolation goes on to the next install.
    if (auto n = parse_u32(*isolation); n && *n <= 255)
      settings.version_isolation = static_cast<std::uint8_t>(*n);
  }
  return settings;
}

std::vector<Folder> subdirs_holding_file(const Folder& dir, std::string_view file_name) {
  std::vector<Folder> found;
  auto entries = base::sorted_folder_entries(dir);
  if (!entries) return found;
  for (const auto& entry : *entries)
    if (base::is_file(entry / std::string(file_name))) found.push_back(entry);
  return found;
}

std::vector<Folder> hmcl_game_directories(const std::vector<Folder>& files) {
  std::vector<Folder> found;
  for (const auto& file : files) {
    auto document = read_json_file(file);
    if (!document) continue;
    const json::Value* dirs = document->find("directories");
    if (!dirs || !dirs->is_array()) continue;
    for (const auto& element : dirs->as_array()) {
      const std::string* path = text_member(element, "path");
      // A relative path is skipped, since nothing here says which folder it starts from.
      if (path && Folder(*path).is_absolute()) found.emplace_back(*path);
    }
  }
  return found;
}

std::vector<Folder> curseforge_instance_dirs(const std::vector<Folder>& roots) {
  std::vector<Folder> found;
  for (const auto& root : roots)
    append(found, subdirs_holding_file(root / "Instances", "minecraftinstance.json"));
  return found;
}

std::vector<json::Value> collect_launcher_profiles(const std::vector<json::Value>& documents) {
  std::vector<json::Value> profiles;
  for (const auto& document : documents) {
    const json::Value* object = document.find("profiles");
    if (!object || !object->is_object()) continue;
    // Only the values are kept, as copies that do not depend on the documents. The member names
    // are dropped, so profiles of the same name in two documents both stay.
    for (const auto& member : object->as_object()) profiles.push_back(member.value);
  }
  return profiles;
}

std::vector<Folder> discover_launcher_roots(bool full) {
  const auto home = platform::user_profile_dir();
  const auto docs = platform::documents_dir();
  std::vector<Folder> roots;
  if (auto folders = registry_text("Software\\PCL", "LaunchFolders"))
    append(roots, split_launch_folders(*folders, std::nullopt));
  for (const auto& install : find_pcl_install_dirs())
    append(roots, read_pcl_settings(install).folders);

  // Without APPDATA the sources below are left out, the CurseForge registry value among them; the
  // PCL registry entries above and the walk still count.
  if (auto appdata_text = platform::env_var("APPDATA")) {
    const Folder appdata(*appdata_text);
    for (const Folder& file :
         {appdata / "PCLCE" / "config.v1.json", appdata / "PCLCE" / "config.json",
          appdata / ".PCLCE" / "Config.json"}) {
      auto document = read_json_file(file);
      if (!document) continue;
      if (const std::string* folders = text_member(*document, "LaunchFolders"))
        append(roots, split_launch_folders(*folders, std::nullopt));
    }
    append(roots,
           hmcl_game_directories({appdata / ".hmcl" / "config" / "user-game-directories.json",
                                  appdata / ".hmcl" / "user-game-directories.json"}));
    append(roots, multimc_instances(appdata / "PrismLauncher", "prismlauncher.cfg"));
    append(roots, multimc_instances(appdata / "PolyMC", "polymc.cfg"));
    append(roots, curseforge_instance_dirs(curseforge_roots(appdata, home, docs)));
  }
  // The walk comes last, so in a merge that keeps the first of equal roots, a folder named by a
  // launcher stays ahead of the same folder met by walking.
  append(roots, walked_minecraft_dirs(full));
  return roots;
}

}  // namespace ubo::games::minecraft
