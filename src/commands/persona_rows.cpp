/*
 * Registers the companion persona commands, each of which forwards to one function of the persona
 * store with the App. The builder without a clock delegates to the one with it, so both give the
 * same rows.
 */
#include "commands/persona_rows.h"

#include <string>
#include <utility>

#include "base/time.h"

namespace ubo::commands {

using stores::Persona;

void add_persona_rows(CommandTable& table) { add_persona_rows(table, base::now_millis); }

// Only the save row uses the clock, so it is moved into that lambda; a later row that needs it
// must not read now after the move.
void add_persona_rows(CommandTable& table, stores::PersonaClock now) {
  table.sync(
      "persona_list", [](platform::App& app) { return stores::persona_list(app); }, app());
  // The record's own reader takes the argument in object or array form.
  table.sync(
      "persona_save",
      [now = std::move(now)](platform::App& app, Persona persona) {
        // The persona is this call's own copy and can be moved on, but the clock is passed without
        // a move because the next save needs it again.
        return stores::persona_save(app, std::move(persona), now);
      },
      app(), arg<Persona>("persona"));
  table.sync(
      "persona_delete",
      [](platform::App& app, std::string id) { return stores::persona_delete(app, id); }, app(),
      arg<std::string>("id"));
  table.sync(
      "persona_get_active", [](platform::App& app) { return stores::persona_get_active(app); },
      app());
  table.sync(
      "persona_set_active",
      [](platform::App& app, std::string id) { return stores::persona_set_active(app, id); }, app(),
      arg<std::string>("id"));
}

}  // namespace ubo::commands
