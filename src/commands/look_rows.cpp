#include "commands/look_rows.h"

#include <cstdint>
#include <string>
#include <vector>

#include "commands/game_rows.h"
#include "looks/persona_skins.h"
#include "looks/share_card.h"
#include "looks/skin_deploy.h"

namespace ubo::commands {

using Bytes = std::vector<std::uint8_t>;

void add_look_rows(CommandTable& table) {
  table.sync(
      "store_persona_skin",
      [](platform::App& app, std::string persona_id, std::string game, std::string slot, Bytes data,
         bool deploy) {
        return looks::store_persona_skin(app, launcher_shipped_mods(app), game, persona_id, data,
                                         slot, deploy);
      },
      app(), arg<std::string>("personaId"), arg<std::string>("game"), arg<std::string>("slot"),
      arg<Bytes>("data"), arg<bool>("deploy"));
  table.sync(
      "upload_persona_skin",
      [](platform::App& app, std::string persona_id, std::string game, std::string slot,
         std::string source_path) {
        return looks::upload_persona_skin(app, launcher_shipped_mods(app), game, persona_id,
                                          source_path, slot);
      },
      app(), arg<std::string>("personaId"), arg<std::string>("game"), arg<std::string>("slot"),
      arg<std::string>("sourcePath"));
  table.sync(
      "get_persona_skin_status",
      [](platform::App& app, std::string persona_id) {
        return looks::get_persona_skin_status(app, persona_id);
      },
      app(), arg<std::string>("personaId"));
  table.sync(
      "apply_persona_skins",
      [](platform::App& app, std::string persona_id) {
        return looks::apply_persona_skins(app, launcher_shipped_mods(app), persona_id);
      },
      app(), arg<std::string>("personaId"));
  table.sync(
      "share_card_save",
      [](platform::App& app, Bytes data, std::string name) {
        return looks::share_card_save(app, name, data);
      },
      app(), arg<Bytes>("data"), arg<std::string>("name"));
}

}  // namespace ubo::commands
