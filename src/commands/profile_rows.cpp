/*
 * Registers the player profile commands, each forwarding to one function of the profile store.
 * Every row carries its own copy of the clock, the reads and the delete included, because each of
 * the store functions called here takes one. Errors travel back in the Result or Status the store
 * returns.
 */
#include "commands/profile_rows.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ubo::commands {

using stores::Profile;
using stores::ProfileClock;

void add_profile_rows(CommandTable& table) { add_profile_rows_with_clock(table, base::now_millis); }

// The clock is copied into each lambda and never moved, since seven rows share the one parameter;
// moving it into an early row would leave the later ones without a usable clock.
void add_profile_rows_with_clock(CommandTable& table, ProfileClock now) {
  // The list answers the profiles alone: the store's version and active id stay in the file.
  table.sync(
      "profile_list",
      [now](platform::App& app) -> Result<std::vector<Profile>> {
        return stores::profile_list(app, now);
      },
      app());
  table.sync(
      "profile_get",
      [now](platform::App& app) -> Result<Profile> { return stores::profile_get(app, now); },
      app());
  table.sync(
      "profile_get_by_id",
      [now](platform::App& app, std::string id) -> Result<Profile> {
        return stores::profile_get_by_id(app, id, now);
      },
      app(), arg<std::string>("id"));
  table.sync(
      "profile_get_active",
      [now](platform::App& app) -> Result<std::optional<std::string>> {
        // There are three outcomes: an error, success with an id, and success with no id at all.
        return stores::profile_get_active(app, now);
      },
      app());
  table.sync(
      "profile_save",
      [now](platform::App& app, Profile profile) -> Result<Profile> {
        // Save answers a Profile, not a bare Status, so the caller can take up the record as the
        // store returned it.
        return stores::profile_save(app, std::move(profile), now);
      },
      app(), arg<Profile>("profile"));
  table.sync(
      "profile_delete",
      [now](platform::App& app, std::string id) -> Status {
        return stores::profile_delete(app, id, now);
      },
      app(), arg<std::string>("id"));
  table.sync(
      "profile_set_active",
      [now](platform::App& app, std::string id) -> Status {
        return stores::profile_set_active(app, id, now);
      },
      app(), arg<std::string>("id"));
}

}  // namespace ubo::commands
