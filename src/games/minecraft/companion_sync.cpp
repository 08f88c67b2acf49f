#include "games/minecraft/companion_sync.h"

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/fs.h"
#include "games/minecraft/discovery.h"
#include "games/minecraft/fit.h"
#include "games/minecraft/game_folder.h"
#include "games/steam.h"
#include "looks_base/skin_files.h"
#include "manifest/games.h"

namespace ubo::games::minecraft {

namespace {

// Held for a whole sync, so that syncs run one after another. Always taken before the jar
// deployments' own lock, which the install command takes alone. A sync that fails half way
// releases it with its guard, so the next one still gets it.
std::mutex minecraft_sync_lock;

// How old a skin temporary must be before a sync takes it for one that an earlier end of a
// launcher left: a copy of a skin takes far less, so a sync of another launcher that runs at
// the same moment keeps its own.
constexpr std::chrono::minutes leftover_skin_age{1};

constexpr std::string_view skin_file = "companion.png";
constexpr std::string_view friends_folder = "friends";
constexpr std::string_view png_suffix = ".png";

std::optional<std::string> jar_version_of(const Folder& jar) {
  return jar_version_from_name(base::path_text(jar.filename()));
}

std::optional<std::int64_t> mtime_seconds(const Folder& path) {
  auto facts = base::entry_facts(path, base::Follow::links);
  if (!facts) return std::nullopt;
  return facts->modified_seconds();
}

// The persona's stored Minecraft skin as a PNG, or none. The store holds regular files that
// the launcher wrote; anything else at that name (a link, a folder, a FIFO) is not taken,
// so that making the file a PNG never rewrites a file outside the store.
std::optional<Folder> persona_skin_of(const platform::AppContext& app,
                                      const std::optional<std::string>& persona_id) {
  if (!persona_id || !looks::check_persona_id(*persona_id)) return std::nullopt;
  auto dir = looks::persona_skins_dir(app);
  if (!dir) return std::nullopt;
  Folder skin = *dir / *persona_id / std::string(game_id(Game::minecraft)) / std::string(skin_file);
  if (base::file_kind(skin, base::Follow::no_links) != base::FileKind::regular) return std::nullopt;
  if (!looks::ensure_png_file(skin)) return std::nullopt;
  return skin;
}

// A friend's skin in an instance: the appearance id and ".png", 14 bytes in all.
std::optional<std::string> friend_skin_id(std::string_view name) {
  if (name.size() != 14 || !name.ends_with(png_suffix)) return std::nullopt;
  const std::string_view id = name.substr(0, 10);
  if (!looks::check_appearance_id(id)) return std::nullopt;
  return std::string(id);
}

std::uint64_t prune_friend_skins(const Folder& friends_dir,
                                 const std::vector<looks::FriendLookFile>& friends) {
  auto entries = base::sorted_folder_entries(friends_dir);
  if (!entries) return 0;
  std::set<std::string, std::less<>> current;
  for (const auto& look : friends) current.insert(look.appearance_id);
  std::uint64_t pruned = 0;
  for (const auto& entry : *entries) {
    auto id = friend_skin_id(entry.filename().native());
    // The removal of an entry takes a link itself and refuses a folder: neither what a link
    // leads to nor a folder of that name is ever removed.
    if (id && !current.contains(*id) && !base::remove_entry(entry)) ++pruned;
  }
  return pruned;
}

}  // namespace

std::vector<McInstance> syncable_instances(std::vector<McInstance> instances) {
  std::erase_if(instances, [](const McInstance& instance) {
    return !instance.ubo_version || instance.fit == McFit::no;
  });
  return instances;
}

bool shipped_jar_replaces(const Folder& shipped, const Folder& installed) {
  const auto shipped_version = jar_version_of(shipped);
  const auto installed_version = jar_version_of(installed);
  if (!shipped_version || !installed_version) return false;
  const auto order = compare_versions(*shipped_version, *installed_version);
  if (order != std::strong_ordering::equal) return order == std::strong_ordering::greater;
  const auto shipped_time = mtime_seconds(shipped);
  const auto installed_time = mtime_seconds(installed);
  return shipped_time && installed_time && *installed_time < *shipped_time;
}

void place_skin_file(const Folder& source, const Folder& target, McSyncReport& report,
                     const base::FileFaults* faults) {
  if (auto error = base::create_folders(target.parent_path())) {
    report.errors.push_back(fmt::format("{}: {}", base::path_text(target), error.text()));
    return;
  }
  if (auto copied = base::copy_file_replacing(source, target, faults, skin_temp_prefix); !copied) {
    report.errors.push_back(fmt::format("{}: {}", base::path_text(target), copied.error()));
    return;
  }
  ++report.skins;
}

McSyncReport sync_minecraft_instance(const McInstance& instance, const std::optional<Folder>& jar,
                                     const std::optional<Folder>& persona_skin,
                                     const std::vector<looks::FriendLookFile>& friends) {
  McSyncReport report{instance.dir, instance.name, instance.ubo_version};

  // The jar is looked at again once the deployment holds the mods folder: another launcher
  // may have replaced it since the first look.
  const Folder mods = instance.dir / "mods";
  if (jar && scan_mod_jars(mods)) {
    auto deployed = deploy_mod_jar_when(*jar, mods, [&jar](const std::optional<Folder>& installed) {
      return installed && shipped_jar_replaces(*jar, *installed);
    });
    if (!deployed) {
      report.errors.push_back(deployed.error());
    } else if (*deployed) {
      report.updated_from = instance.ubo_version;
      report.ubo_version = jar_version_from_name(**deployed);
    }
  }

  const Folder skins = skin_folder_in(instance.dir, manifest::game::minecraft);
  const std::string_view prefixes[] = {skin_temp_prefix};
  base::remove_atomic_temporaries(skins, std::chrono::system_clock::now() - leftover_skin_age,
                                  prefixes, base::TemporaryNames::listed_only);
  if (persona_skin) place_skin_file(*persona_skin, skins / std::string(skin_file), report);
  const Folder friends_dir = skins / std::string(friends_folder);
  for (const auto& look : friends)
    place_skin_file(look.path, friends_dir / (look.appearance_id + std::string(png_suffix)),
                    report);
  report.pruned = prune_friend_skins(friends_dir, friends);
  return report;
}

std::vector<McSyncReport> sync_minecraft_instances(platform::AppContext& app,
                                                   const ShippedMods& mods,
                                                   const std::optional<std::string>& persona_id) {
  std::lock_guard lock(minecraft_sync_lock);
  // Test seam: a sync that fails unexpectedly.
  if (auto fault = app.take_fault("minecraft.sync")) throw std::runtime_error(*fault);
  const auto instances = syncable_instances(discover_minecraft_instances(app, mods, true));
  if (instances.empty()) return {};

  std::optional<Folder> jar;
  if (auto located = locate_minecraft_mod_jar(mods)) jar = std::move(*located);
  const auto persona_skin = persona_skin_of(app, persona_id);
  const auto friends = looks::list_friend_look_files(app, game_id(Game::minecraft), skin_file);

  std::vector<McSyncReport> reports;
  reports.reserve(instances.size());
  for (const auto& instance : instances)
    reports.push_back(sync_minecraft_instance(instance, jar, persona_skin, friends));
  return reports;
}

}  // namespace ubo::games::minecraft
