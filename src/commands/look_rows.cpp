/*
 * Registers the commands for persona skins, share cards, look packs, friend looks and join packs.
 * Rows that need the shipped mods first call launcher_shipped_mods, return its error if it
 * refuses, and then pass the mods to one looks function. The remaining rows forward their
 * arguments directly and stay sync. Nothing is kept between calls here: the mods are a local of
 * each call and end with it.
 */
#include "commands/look_rows.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "commands/game_rows.h"
#include "looks/friend_looks.h"
#include "looks/join_pack.h"
#include "looks/look_pack_io.h"
#include "looks/persona_skins.h"
#include "looks/share_card.h"
#include "looks/skin_deploy.h"

namespace ubo::commands {

using Bytes = std::vector<std::uint8_t>;

void add_look_rows(CommandTable& table) {
  // The rows that reach the games' folders through the Minecraft discovery or that carry the
  // shipped mods take them through the resource folder's door, which may wait: tasks.
  table.task(
      "store_persona_skin",
      [](platform::App& app, std::string persona_id, std::string game, std::string slot, Bytes data,
         bool deploy) -> Result<looks::SkinStoreResult> {
        // A refusal ends the command here, before any skin is stored. Otherwise the mods live
        // until the lambda returns, so they cover the whole store and, when deploy is set, the
        // deployment too.
        UBO_ASSIGN_OR_RETURN(auto mods, launcher_shipped_mods(app));
        // The order changes on the way: the command lists persona, game, slot, data, while the
        // looks function takes game, persona, data, slot. The three strings share a type, so a
        // mix-up of persona and game would compile unnoticed.
        return looks::store_persona_skin(app, mods, game, persona_id, data, slot, deploy);
      },
      app(), arg<std::string>("personaId"), arg<std::string>("game"), arg<std::string>("slot"),
      arg<Bytes>("data"), arg<bool>("deploy"));
  table.task(
      "upload_persona_skin",
      [](platform::App& app, std::string persona_id, std::string game, std::string slot,
         std::string source_path) -> Result<looks::SkinStoreResult> {
        UBO_ASSIGN_OR_RETURN(auto mods, launcher_shipped_mods(app));
        // Same reordering as in the store row, with the source path standing where the bytes were:
        // game, persona, path, slot.
        return looks::upload_persona_skin(app, mods, game, persona_id, source_path, slot);
      },
      app(), arg<std::string>("personaId"), arg<std::string>("game"), arg<std::string>("slot"),
      arg<std::string>("sourcePath"));
  // Reading the status takes no shipped mods, so it can answer without waiting at the door.
  table.sync(
      "get_persona_skin_status",
      [](platform::App& app, std::string persona_id) {
        return looks::get_persona_skin_status(app, persona_id);
      },
      app(), arg<std::string>("personaId"));
  table.task(
      "apply_persona_skins",
      [](platform::App& app, std::string persona_id) -> Result<looks::SkinApplyResult> {
        // The mods are fetched anew for each apply and not shared with an earlier store, so every
        // call passes the door on its own.
        UBO_ASSIGN_OR_RETURN(auto mods, launcher_shipped_mods(app));
        return looks::apply_persona_skins(app, mods, persona_id);
      },
      app(), arg<std::string>("personaId"));
  table.sync(
      "share_card_save",
      [](platform::App& app, Bytes data, std::string name) {
        // Name and data trade places between the bindings and the call; here the types differ, so
        // the compiler would catch a slip.
        return looks::share_card_save(app, name, data);
      },
      app(), arg<Bytes>("data"), arg<std::string>("name"));

  // Look packs, friend looks and join packs.
  table.sync(
      "export_look_pack",
      [](platform::App& app, std::string persona_id, std::string display_name,
         std::string dest_path) {
        return looks::export_look_pack(app, persona_id, display_name, dest_path);
      },
      app(), arg<std::string>("personaId"), arg<std::string>("displayName"),
      arg<std::string>("destPath"));
  // Import needs the shipped mods while export does not, which is why only this half of the pair
  // is a task.
  table.task(
      "import_look_pack",
      [](platform::App& app, std::string source_path) -> Result<looks::LookImportResult> {
        UBO_ASSIGN_OR_RETURN(auto mods, launcher_shipped_mods(app));
        return looks::import_look_pack(app, mods, source_path);
      },
      app(), arg<std::string>("sourcePath"));
  table.sync(
      "list_friend_looks", [](platform::App& app) { return looks::list_friend_looks(app); }, app());
  // Removing a look takes the shipped mods, although listing the looks does not. Status carries no
  // value: the page learns only of success or of an error, which may be the door's refusal.
  table.task(
      "remove_friend_look",
      [](platform::App& app, std::string appearance_id) -> Status {
        UBO_ASSIGN_OR_RETURN(auto mods, launcher_shipped_mods(app));
        return looks::remove_friend_look(app, mods, appearance_id);
      },
      app(), arg<std::string>("appearanceId"));
  table.task(
      "join_pack_facts",
      [](platform::App& app, std::string game,
         std::string persona_id) -> Result<looks::JoinPackFacts> {
        UBO_ASSIGN_OR_RETURN(auto mods, launcher_shipped_mods(app));
        // Game comes before persona both in the bindings and in the call, the reverse of the skin
        // rows' bindings; take care when copying a row from one group to the other.
        return looks::join_pack_facts(app, mods, game, persona_id);
      },
      app(), arg<std::string>("game"), arg<std::string>("personaId"));
  table.task(
      "export_join_pack",
      [](platform::App& app, std::string game, std::string persona_id, std::string readme,
         std::string dest_path) -> Result<looks::JoinPackExport> {
        UBO_ASSIGN_OR_RETURN(auto mods, launcher_shipped_mods(app));
        // The log writer is passed in as a function, so the export code does not choose where its
        // lines go. The four strings after it are again told apart by position alone.
        return looks::export_join_pack(app, mods, base::write_launcher_log, game, persona_id,
                                       readme, dest_path);
      },
      app(), arg<std::string>("game"), arg<std::string>("personaId"), arg<std::string>("readme"),
      arg<std::string>("destPath"));
}

}  // namespace ubo::commands
