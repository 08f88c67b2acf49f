/*
 * Lists the playable instances of one Minecraft root by working out, for each setup under versions
 * and each launcher profile, which folder it plays in. Launcher settings are asked in a fixed
 * order, and a rule that returns undecided passes the question on. Setups with a folder of their
 * own go straight to the output, while those that play in the root are collected and answered
 * together by at most one instance at the end. The remaining functions read paths and profiles
 * from settings and build the instances.
 */
#include "games/minecraft/version_folders.h"

#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "games/minecraft/fit.h"
#include "games/minecraft/folder_walk.h"
#include "games/minecraft/game_folder.h"
#include "games/minecraft/launcher_roots.h"
#include "games/minecraft/version_json.h"
#include "games/steam.h"

namespace ubo::games::minecraft {

namespace {

// Where one setup plays.
struct GameDirChoice {
  // Undecided means that a rule has no answer and the next one is asked; custom is the only kind
  // that fills the folder below.
  enum class Kind { undecided, root_folder, version_folder, custom };
  Kind kind = Kind::undecided;
  Folder custom;
};
using Kind = GameDirChoice::Kind;

// A setup that plays in the root itself. Several can share that folder, so they are held back
// until the best one is known.
struct SharedCandidate {
  McFit fit;
  McVersionInfo info;
};

// Reads through read_text_lossy, so a leading byte-order mark or ill-formed bytes do not by
// themselves lose the settings, as they could with read_json_file.
std::optional<json::Value> read_lossy_json(const Folder& path) {
  auto text = read_text_lossy(path);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A text that is not empty once trimmed, through absolute_dir_from_text.
GameDirChoice custom_choice(const std::optional<Folder>& dir) {
  // A relative path arrives here as none, so it leaves the choice undecided instead of naming a
  // folder.
  if (dir) return {Kind::custom, *dir};
  return {};
}

// The running directory counts only when "overrideProperties" lists it. A readable file without
// that entry settles on the root and ends the search. With it, a blank or absent directory means
// the version folder, an absolute one is used as given, and a relative one leaves the decision to
// hmclversion.cfg.
GameDirChoice hmcl_instance_choice(const Folder& version_dir) {
  auto settings = read_lossy_json(version_dir / ".hmcl" / "config" / "instance-game-settings.json");
  if (!settings) return {};
  const json::Value* overrides = settings->find("overrideProperties");
  bool overrides_running = false;
  if (overrides && overrides->is_array()) {
    for (const auto& v : overrides->as_array())
      overrides_running =
          overrides_running || (v.is_string() && v.as_string() == "runningDirectory");
  }
  if (!overrides_running) return {Kind::root_folder, {}};
  const std::string* running = text_member(*settings, "runningDirectory");
  if (!running || base::trim_unicode(*running).empty()) return {Kind::version_folder, {}};
  return custom_choice(absolute_dir_from_text(*running));
}

// The type may be a number from 0 to 2 or a name, and both are mapped to one code. For example,
// "CUSTOM" gives 2, and with "gameDir" set to /games/x the choice is that folder. Global settings,
// an unknown type or a custom type without a usable path stay undecided.
GameDirChoice hmcl_version_choice(const Folder& version_dir) {
  auto cfg = read_lossy_json(version_dir / "hmclversion.cfg");
  if (!cfg) return {};
  if (const json::Value* global = cfg->find("usesGlobal");
      global && global->is_bool() && global->as_bool())
    return {};
  const json::Value* type = cfg->find("gameDirType");
  if (!type) return {};
  std::optional<int> code;
  // The bound is tested on the unsigned value before the cast, so a huge number cannot wrap into a
  // valid code.
  if (type->is_integer() && type->type() == json::Type::unsigned_integer &&
      type->as_unsigned() <= 2)
    code = static_cast<int>(type->as_unsigned());
  if (type->is_string()) {
    const std::string& s = type->as_string();
    if (s == "ROOT_FOLDER") code = 0;
    if (s == "VERSION_FOLDER") code = 1;
    if (s == "CUSTOM") code = 2;
  }
  if (!code) return {};
  if (*code == 0) return {Kind::root_folder, {}};
  if (*code == 1) return {Kind::version_folder, {}};
  const std::string* dir = text_member(*cfg, "gameDir");
  if (!dir || base::trim_unicode(*dir).empty()) return {};
  return custom_choice(absolute_dir_from_text(*dir));
}

// Takes the first source that answers: the V2 setting, the older setting, the folder's contents,
// then the caller's default. An unrecognised value falls through to the next source. It always
// decides, so no later rule is asked once a PCL folder exists.
GameDirChoice pcl_choice(const Folder& version_dir, const McVersionInfo& info,
                         std::uint8_t pcl_default) {
  const std::string text = read_pcl_settings_text(version_dir / "PCL");
  if (auto v2 = find_setting_value(text, "VersionArgumentIndieV2")) {
    const std::string lower = base::ascii_lower(*v2);
    if (lower == "0" || lower == "false") return {Kind::root_folder, {}};
    if (lower == "1" || lower == "true") return {Kind::version_folder, {}};
  }
  // The older setting has its own numbering: here "1" is the version folder and "2" the root,
  // whereas V2 uses "0" for the root.
  if (auto v1 = find_setting_value(text, "VersionArgumentIndie")) {
    if (*v1 == "1") return {Kind::version_folder, {}};
    if (*v1 == "2") return {Kind::root_folder, {}};
  }
  if (folder_has_entry(version_dir / "mods", true) ||
      folder_has_entry(version_dir / "saves", false))
    return {Kind::version_folder, {}};
  const bool vanilla_or_none = !info.loader || *info.loader == "vanilla";
  const bool modded = !vanilla_or_none;
  const bool preview = vanilla_or_none && info.kind == ReleaseKind::other;
  bool own = true;
  // With loader "fabric", modded is true and preview false, so defaults 1 and 3 give the version
  // folder while 0 and 2 give the root. A setup without a loader and of kind other gets its own
  // folder under 2 and 3. Values above 3 always isolate.
  switch (pcl_default) {
    case 0:
      own = false;
      break;
    case 1:
      own = modded;
      break;
    case 2:
      own = preview;
      break;
    case 3:
      own = modded || preview;
      break;
    default:
      own = true;
      break;
  }
  return {own ? Kind::version_folder : Kind::root_folder, {}};
}

// The order matters: explicit launcher records come before the guess from folders that a played
// setup leaves behind. Without any trace the setup plays in the root, so the result is never
// undecided.
GameDirChoice decide_game_dir(const Folder& version_dir, const McVersionInfo& info,
                              const ScanContext& context) {
  if (base::is_file(version_dir / "modpack.cfg")) return {Kind::version_folder, {}};
  if (auto c = hmcl_instance_choice(version_dir); c.kind != Kind::undecided) return c;
  if (auto c = hmcl_version_choice(version_dir); c.kind != Kind::undecided) return c;
  if (base::is_folder(version_dir / "PCL"))
    return pcl_choice(version_dir, info, context.pcl_default);
  for (const char* folder : {"mods", "saves", "logs", "config"})
    if (base::is_folder(version_dir / folder)) return {Kind::version_folder, {}};
  if (base::is_file(version_dir / "options.txt")) return {Kind::version_folder, {}};
  return {Kind::root_folder, {}};
}

}  // namespace

// The companion version comes from the name of the jar found in mods, not from its contents.
// Without info, loader and mc_version stay empty.
McInstance build_mc_instance(const Folder& folder, std::string name, McFit fit,
                             const std::optional<McVersionInfo>& info) {
  McInstance instance;
  instance.dir = folder;
  instance.name = std::move(name);
  instance.fit = fit;
  if (auto jar = scan_mod_jars(folder / "mods"))
    instance.ubo_version = jar_version_from_name(base::path_text(jar->filename()));
  if (info) {
    instance.loader = info->loader;
    instance.mc_version = info->mc_version;
  }
  return instance;
}

// A setup that does not fit is listed only if its folder already has a mods folder.
void add_version_instance(std::vector<McInstance>& out, const Folder& folder, std::string name,
                          McFit fit, const McVersionInfo& info) {
  if (fit == McFit::no && !base::is_folder(folder / "mods")) return;
  out.push_back(build_mc_instance(folder, std::move(name), fit, info));
}

bool folder_has_entry(const Folder& folder, bool want_file) {
  auto entries = base::list_folder(folder);
  if (!entries) return false;
  for (const auto& entry : *entries)
    if (is_entry_of_kind(entry, want_file)) return true;
  return false;
}

std::optional<Folder> absolute_dir_from_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  Folder dir{std::string(trimmed)};
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
}

// Unreadable files are skipped, so a document's position does not tell which file it came from.
std::vector<json::Value> read_profile_documents(const Folder& folder,
                                                const std::vector<std::string>& file_names) {
  std::vector<json::Value> documents;
  for (const auto& name : file_names)
    if (auto document = read_json_file(folder / name)) documents.push_back(std::move(*document));
  return documents;
}

// "lastVersionId" is required and also stands in for a missing or empty name. A blank "gameDir"
// leaves game_dir unset, which sends the profile to the shared root.
std::optional<LauncherProfile> read_launcher_profile(const json::Value& value) {
  const std::string* last = text_member(value, "lastVersionId");
  if (!last) return std::nullopt;
  LauncherProfile profile;
  profile.last_version_id = *last;
  const std::string* name = text_member(value, "name");
  profile.name = name && !name->empty() ? *name : *last;
  if (const std::string* dir = text_member(value, "gameDir")) {
    const std::string_view trimmed = base::trim_unicode(*dir);
    if (!trimmed.empty()) profile.game_dir = Folder(std::string(trimmed));
  }
  return profile;
}

void resolve_version_game_dirs(const Folder& root, const ScanContext& context,
                               std::vector<McInstance>& out) {
  std::vector<SharedCandidate> shared;

  if (auto entries = base::sorted_folder_entries(root / "versions")) {
    for (const auto& version_dir : *entries) {
      // A setup whose folder name is not UTF-8 cannot be named: it is passed over.
      const std::string id = version_dir.filename().native();
      if (!base::is_valid_utf8(id) || !base::is_folder(version_dir)) continue;
      auto info = read_version_loader(version_dir, version_dir.filename().native());
      if (!info) continue;
      const McFit fit = judge_fit(info->loader, info->mc_version, context.needs);
      const GameDirChoice choice = decide_game_dir(version_dir, *info, context);
      switch (choice.kind) {
        case Kind::version_folder:
          add_version_instance(out, version_dir, id, fit, *info);
          break;
        case Kind::custom:
          add_version_instance(out, choice.custom, id, fit, *info);
          break;
        // decide_game_dir always settles on a kind, so undecided is here only to complete the
        // switch.
        case Kind::root_folder:
        case Kind::undecided:
          shared.push_back({fit, *info});
          break;
      }
    }
  }

  // Profiles are read only when one of these files shows that the launcher has used this root.
  if (base::is_file(root / "launcher_log.txt") || base::is_file(root / "launcher_accounts.json") ||
      base::is_file(root / "launcher_accounts_microsoft_store.json")) {
    const auto documents = read_profile_documents(
        root, {"launcher_profiles.json", "launcher_profiles_microsoft_store.json"});
    for (const auto& value : collect_launcher_profiles(documents)) {
      auto profile = read_launcher_profile(value);
      if (!profile) continue;
      // The id names a folder below versions: one that would lead elsewhere has no setup.
      std::optional<McVersionInfo> read;
      // "." is excluded separately because it would name the versions folder itself.
      if (base::is_plain_name(profile->last_version_id) && profile->last_version_id != ".")
        read = read_version_loader(root / "versions" / profile->last_version_id,
                                   profile->last_version_id);
      // A profile whose version cannot be read is still judged, with empty info, and so can still
      // be listed.
      const McVersionInfo info = read.value_or(McVersionInfo{});
      const McFit fit = judge_fit(info.loader, info.mc_version, context.needs);
      if (profile->game_dir)
        add_version_instance(out, *profile->game_dir, profile->name, fit, info);
      else
        shared.push_back({fit, info});
    }
  }

  // The pointer stays valid because nothing is added to shared from here on. With >= the later of
  // two equal ranks wins, so a profile beats a version folder of the same fit.
  const SharedCandidate* best = nullptr;
  for (const auto& candidate : shared)
    if (!best || fit_rank(candidate.fit) >= fit_rank(best->fit)) best = &candidate;
  const bool jar = scan_mod_jars(root / "mods").has_value();
  // Without a companion jar the root is listed only if some shared setup fits.
  if (!jar) {
    if (best && best->fit == McFit::yes)
      out.push_back(build_mc_instance(root, folder_display_name(root), McFit::yes, best->info));
    return;
  }
  if (!best) {
    out.push_back(build_mc_instance(root, folder_display_name(root), McFit::unknown, std::nullopt));
    return;
  }
  // An installed jar keeps the root listed even when no shared setup fits; the verdict is then
  // softened from no to unknown.
  const McFit fit = best->fit == McFit::no ? McFit::unknown : best->fit;
  out.push_back(build_mc_instance(root, folder_display_name(root), fit, best->info));
}

}  // namespace ubo::games::minecraft
