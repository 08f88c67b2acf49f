/*
 * Keeps the player profiles in one JSON file and carries out the profile commands on it. Each
 * command gets its own copy from load_profile_store, which may first build and save that copy from
 * the older file, so even a plain read can write to disk. Commands that change something edit the
 * copy, write it back whole and announce the active id only after the write succeeded. The active
 * id is stored apart from the list and may name no entry, so the readers look it up again with
 * find_profile.
 */
#include "stores/profiles.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/ids.h"
#include "base/text.h"
#include "stores/app_data.h"

namespace ubo::stores {

// The pointer argument only selects the overload and is never read. The record is a function
// static, built on first use, so the returned reference stays valid.
const json::Record<Profile>& json_record(const Profile*) {
  static const auto record = [] {
    json::Record<Profile> r("Profile");
    r.defaulted("id", &Profile::id)
        .defaulted("playerName", &Profile::player_name)
        .defaulted("playerPersona", &Profile::player_persona)
        .defaulted("createdAt", &Profile::created_at)
        .defaulted("updatedAt", &Profile::updated_at);
    return r;
  }();
  return record;
}

const json::Record<ProfileStore>& json_record(const ProfileStore*) {
  static const auto record = [] {
    json::Record<ProfileStore> r("ProfileStore");
    // An empty list still has to be present as a key, while a missing active id is written as null
    // instead of being left out.
    r.required("version", &ProfileStore::version)
        .required("profiles", &ProfileStore::profiles)
        .optional("activeId", &ProfileStore::active_id, json::Absent::write_null);
    return r;
  }();
  return record;
}

const json::Record<LegacyStore>& json_record(const LegacyStore*) {
  static const auto record = [] {
    json::Record<LegacyStore> r("LegacyStore");
    // A file without a version fails to decode, which seed_from_legacy takes as nothing to carry
    // over.
    r.required("version", &LegacyStore::version)
        .defaulted("playerName", &LegacyStore::player_name)
        .defaulted("playerPersona", &LegacyStore::player_persona);
    return r;
  }();
  return record;
}

namespace {

constexpr std::string_view store_name = "profiles.json";
constexpr std::string_view legacy_name = "profile.json";

// An injected clock may read before the epoch as well as the system's.
std::int64_t read_clock(const ProfileClock& now) { return std::max<std::int64_t>(0, now()); }

bool is_blank(std::string_view text) { return base::trim_unicode(text).empty(); }

// The legacy file's profile as the new store, or the empty store when there is nothing to
// carry over. Only a legacy file that exists but cannot be read fails.
Result<std::optional<ProfileStore>> seed_from_legacy(const platform::AppContext& app,
                                                     const ProfileClock& now) {
  UBO_ASSIGN_OR_RETURN(auto file, app_store_file(app, legacy_name));
  UBO_ASSIGN_OR_RETURN(auto text, base::read_store_text(file));
  if (!text) return std::optional<ProfileStore>();
  // A legacy file that does not decode is treated as absent, not as damage to report:
  // nothing depends on it any more, and it is looked at again next time.
  auto legacy = json::decode_text<LegacyStore>(json::CheckedUtf8{*text});
  if (!legacy) return std::optional<ProfileStore>();
  // One text with content is enough: a name of two spaces with the persona "Knight" seeds a
  // profile, and the name keeps its spaces.
  if (is_blank(legacy->player_name) && is_blank(legacy->player_persona))
    return std::optional<ProfileStore>();

  // Read once so that both times of the new profile are equal.
  const std::int64_t at = read_clock(now);
  Profile seeded;
  seeded.id = base::new_uuid_v4();
  seeded.player_name = std::move(legacy->player_name);
  seeded.player_persona = std::move(legacy->player_persona);
  seeded.created_at = at;
  seeded.updated_at = at;
  ProfileStore store;
  // Copied before the profile is moved into the list, since the move may leave its id empty.
  store.active_id = seeded.id;
  store.profiles.push_back(std::move(seeded));
  return std::optional<ProfileStore>(std::move(store));
}

// The first profile with the id, or null. The pointer leads into the store's own vector, so it
// holds only while that list is unchanged and the store lives.
const Profile* find_profile(const ProfileStore& store, std::string_view id) {
  for (const auto& p : store.profiles)
    if (p.id == id) return &p;
  return nullptr;
}

Error not_found(std::string_view id) { return fail("profile not found: {}", id); }

// A window that cannot be told does not undo a change that was saved.
void announce_active(platform::AppContext& app, std::string_view active_id) {
  (void)app.emit("profile-changed", json::Value(active_id));
}

}  // namespace

Result<base::StoreFile> profile_store_path(const platform::AppContext& app) {
  return app_store_file(app, store_name);
}

Result<ProfileStore> load_profile_store(const platform::AppContext& app, const ProfileClock& now) {
  UBO_ASSIGN_OR_RETURN(auto file, profile_store_path(app));
  UBO_ASSIGN_OR_RETURN(auto text, base::read_store_text(file));
  // A file that exists settles the matter, even with an empty profile list: the legacy file is
  // then not looked at.
  if (text) {
    auto store = json::decode_text<ProfileStore>(json::CheckedUtf8{*text});
    if (!store) return base::store_error(file, file.texts.parse, store.error());
    return store;
  }

  UBO_ASSIGN_OR_RETURN(auto seeded, seed_from_legacy(app, now));
  if (!seeded) return ProfileStore{};
  // Saved before it is handed out, because the id is random: a caller given an unsaved one could
  // not find it on the next load.
  UBO_TRY(save_profile_store(app, *seeded));
  return std::move(*seeded);
}

Status save_profile_store(const platform::AppContext& app, const ProfileStore& store) {
  UBO_ASSIGN_OR_RETURN(auto file, profile_store_path(app));
  return base::save_json_store(file, store);
}

Result<std::vector<Profile>> profile_list(const platform::AppContext& app,
                                          const ProfileClock& now) {
  UBO_ASSIGN_OR_RETURN(auto store, load_profile_store(app, now));
  return std::move(store.profiles);
}

Result<Profile> profile_get(const platform::AppContext& app, const ProfileClock& now) {
  UBO_ASSIGN_OR_RETURN(auto store, load_profile_store(app, now));
  if (store.active_id) {
    if (const Profile* active = find_profile(store, *store.active_id)) return *active;
  }
  // Reached also when the active id names a profile that is gone.
  if (!store.profiles.empty()) return store.profiles.front();
  return Profile{};
}

Result<Profile> profile_get_by_id(const platform::AppContext& app, const std::string& id,
                                  const ProfileClock& now) {
  UBO_ASSIGN_OR_RETURN(auto store, load_profile_store(app, now));
  if (const Profile* found = find_profile(store, id)) return *found;
  return not_found(id);
}

Result<std::optional<std::string>> profile_get_active(const platform::AppContext& app,
                                                      const ProfileClock& now) {
  UBO_ASSIGN_OR_RETURN(auto store, load_profile_store(app, now));
  if (store.active_id && find_profile(store, *store.active_id)) return store.active_id;
  return std::optional<std::string>();
}

Result<Profile> profile_save(platform::AppContext& app, Profile profile, const ProfileClock& now) {
  // When this load seeds from the legacy file, the list is no longer empty, so a new profile saved
  // by the same call does not become active.
  UBO_ASSIGN_OR_RETURN(auto store, load_profile_store(app, now));
  const std::int64_t at = read_clock(now);
  auto& profiles = store.profiles;
  if (profile.id.empty()) {
    profile.id = base::new_uuid_v4();
    profile.created_at = at;
    profile.updated_at = at;
    // Only the very first profile made here becomes active by itself; a caller-chosen
    // id never does.
    if (profiles.empty()) store.active_id = profile.id;
    profiles.push_back(profile);
  } else if (auto stored = std::find_if(profiles.begin(), profiles.end(),
                                        [&](const Profile& p) { return p.id == profile.id; });
             stored != profiles.end()) {
    // Taken over before the stored entry is overwritten: a profile created at 100 and saved again
    // at 300 keeps 100 and gets 300 as its update time.
    profile.created_at = stored->created_at;
    profile.updated_at = at;
    *stored = profile;
  } else {
    profile.created_at = at;
    profile.updated_at = at;
    profiles.push_back(profile);
  }
  UBO_TRY(save_profile_store(app, store));
  // True for a first profile just made active and for an edit of the active one. It also holds
  // when an appended id is the one a dangling active id already named.
  if (store.active_id == profile.id) announce_active(app, profile.id);
  return profile;
}

Status profile_delete(platform::AppContext& app, const std::string& id, const ProfileClock& now) {
  UBO_ASSIGN_OR_RETURN(auto store, load_profile_store(app, now));
  auto& profiles = store.profiles;
  // The size before erasing shows whether anything matched, so an unknown id fails without a
  // write.
  const auto before = profiles.size();
  std::erase_if(profiles, [&](const Profile& p) { return p.id == id; });
  if (profiles.size() == before) return not_found(id);
  const bool was_active = store.active_id == id;
  if (was_active) {
    // With A, B and C stored and B active, deleting B makes A active, the first in file order and
    // not the neighbour.
    if (profiles.empty())
      store.active_id.reset();
    else
      store.active_id = profiles.front().id;
  }
  if (auto saved = save_profile_store(app, store); !saved) return saved;
  if (was_active) announce_active(app, store.active_id.value_or(""));
  return {};
}

Status profile_set_active(platform::AppContext& app, const std::string& id,
                          const ProfileClock& now) {
  UBO_ASSIGN_OR_RETURN(auto store, load_profile_store(app, now));
  // Checked apart from the lookup, because a stored profile may lack an id and would then match
  // the empty one.
  if (id.empty()) return fail("active profile id cannot be empty");
  if (!find_profile(store, id)) return not_found(id);
  store.active_id = id;
  if (auto saved = save_profile_store(app, store); !saved) return saved;
  announce_active(app, id);
  return {};
}

}  // namespace ubo::stores
