// The player profiles: who the player is (a name and a persona text), which profile is the
// active one, and when each was created and last saved, kept in `profiles.json` of the app
// data directory. Every call loads the whole file and the changing ones write it back whole;
// nothing is cached.
//
// Without `profiles.json`, an older single-profile `profile.json` whose name or persona is
// not blank seeds it once: one profile with a fresh id, the texts as they stand, made
// active. A legacy file that does not decode or holds only blanks reads as the empty store
// and nothing is written, so the next command looks at it again. `profile.json` itself is
// never written.
//
// Saves of the active profile and changes of the active id are announced to all windows as
// "profile-changed", whose payload is the active id as a JSON string ("" when none is left),
// sent only once the file was written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/json_store.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/framework/app_context.h"

namespace ubo::stores {

// Every field may be absent (empty texts, times 0); times are integers only.
struct Profile {
  std::string id;
  std::string player_name;
  std::string player_persona;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch
  std::int64_t updated_at = 0;
  bool operator==(const Profile&) const = default;
};

inline constexpr std::uint32_t profile_store_version = 2;

// `version` and `profiles` are required when read; a version read is written back as it
// was. The active id may name no stored profile; every command copes with that.
struct ProfileStore {
  std::uint32_t version = profile_store_version;
  std::vector<Profile> profiles;
  std::optional<std::string> active_id;
  bool operator==(const ProfileStore&) const = default;
};

// The older `profile.json`, read only to seed `profiles.json`; `version` is required but
// means nothing.
struct LegacyStore {
  std::uint32_t version = 0;
  std::string player_name;
  std::string player_persona;
  bool operator==(const LegacyStore&) const = default;
};

// Object or array form; "struct Profile", "struct ProfileStore", "struct LegacyStore" in
// type faults.
const json::Record<Profile>& json_record(const Profile*);
const json::Record<ProfileStore>& json_record(const ProfileStore*);
const json::Record<LegacyStore>& json_record(const LegacyStore*);

// Milliseconds since the Unix epoch; a reading before the epoch is stored as 0.
using ProfileClock = std::function<std::int64_t()>;

// `profiles.json` in the app data directory, which is created first. Fails with
// "cannot resolve app data dir: {}" or "cannot create app data dir: {}".
Result<base::StoreFile> profile_store_path(const platform::AppContext& app);

// The stored profiles, after seeding from `profile.json` when that applies. Failures:
// "read {} failed: {}" and "parse {} failed: {}" naming "profiles.json" (or "profile.json"
// for a legacy file that exists but cannot be read), and the texts of the save.
Result<ProfileStore> load_profile_store(const platform::AppContext& app,
                                        const ProfileClock& now = base::now_millis);
// Replaces `profiles.json` atomically; "write {} failed: {}" naming "profiles.json".
Status save_profile_store(const platform::AppContext& app, const ProfileStore& store);

// The commands' bodies. Each loads the store first, so each may seed it.
Result<std::vector<Profile>> profile_list(const platform::AppContext& app,
                                          const ProfileClock& now = base::now_millis);
// The active profile, else the first, else the empty profile.
Result<Profile> profile_get(const platform::AppContext& app,
                            const ProfileClock& now = base::now_millis);
// The first profile with this id, else "profile not found: {}".
Result<Profile> profile_get_by_id(const platform::AppContext& app, const std::string& id,
                                  const ProfileClock& now = base::now_millis);
// The active id when a stored profile has it, else none.
Result<std::optional<std::string>> profile_get_active(const platform::AppContext& app,
                                                      const ProfileClock& now = base::now_millis);
// Upsert by id: an empty id gets a new UUID and is appended (and made active when the list
// was empty); a stored id replaces the first profile with it in place, keeping its
// creation time; any other id is appended. Given times are dropped. Answers the profile
// as stored.
Result<Profile> profile_save(platform::AppContext& app, Profile profile,
                             const ProfileClock& now = base::now_millis);
// Removes every profile with this id; when it was the active one, the first remaining
// profile (or none) becomes active and is announced.
Status profile_delete(platform::AppContext& app, const std::string& id,
                      const ProfileClock& now = base::now_millis);
// Sets and announces the active id, also when it was active already.
Status profile_set_active(platform::AppContext& app, const std::string& id,
                          const ProfileClock& now = base::now_millis);

}  // namespace ubo::stores
