/*
 * Keeps personas and the id of the active one in a single JSON file in the app's store. The two
 * records map the structs to JSON fields, and the operations below share no state in memory: each
 * loads the whole file, and those that change something edit the loaded copy and save it whole. A
 * failed load or check returns before the save, so the file is written only with a complete,
 * accepted change.
 */
#include "stores/personas.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "stores/app_data.h"

namespace ubo::stores {

const json::Record<Persona>& json_record(const Persona*) {
  // The record is built on the first call and shared by later ones; C++ makes that initialisation
  // thread-safe.
  static const auto record = [] {
    json::Record<Persona> r("Persona");
    r.required("id", &Persona::id)
        .required("name", &Persona::name)
        .defaulted("createdAt", &Persona::created_at)
        .defaulted("updatedAt", &Persona::updated_at)
        .defaulted("settings", &Persona::settings);
    return r;
  }();
  return record;
}

const json::Record<PersonaStore>& json_record(const PersonaStore*) {
  static const auto record = [] {
    json::Record<PersonaStore> r("PersonaStore");
    r.required("version", &PersonaStore::version)
        .required("personas", &PersonaStore::personas)
        .optional("activeId", &PersonaStore::active_id, json::Absent::write_null);
    return r;
  }();
  return record;
}

Result<base::StoreFile> persona_store_path(const platform::AppContext& app) {
  return app_store_file(app, "personas.json");
}

Result<PersonaStore> load_persona_store(const platform::AppContext& app) {
  UBO_ASSIGN_OR_RETURN(auto file, persona_store_path(app));
  return base::load_json_store(file, PersonaStore{});
}

Status save_persona_store(const platform::AppContext& app, const PersonaStore& store) {
  UBO_ASSIGN_OR_RETURN(auto file, persona_store_path(app));
  return base::save_json_store(file, store);
}

namespace {

// In personas.json a persona's settings lie within the store, its list and the persona's
// own object, which leaves them this many levels of the reader's limit.
constexpr int settings_levels = json::max_depth - 3;

// How deep arrays and objects nest in `v` (0 for a value of neither kind), walked without
// recursion.
int nesting_depth(const json::Value& v) {
  struct Open {
    const json::Value* value;
    int depth;
  };
  int deepest = 0;
  std::vector<Open> open{{&v, 1}};
  while (!open.empty()) {
    Open top = open.back();
    open.pop_back();
    if (top.value->is_array()) {
      deepest = std::max(deepest, top.depth);
      for (const auto& e : top.value->as_array()) open.push_back({&e, top.depth + 1});
    } else if (top.value->is_object()) {
      deepest = std::max(deepest, top.depth);
      for (const auto& m : top.value->as_object()) open.push_back({&m.value, top.depth + 1});
    }
  }
  return deepest;
}

bool has_persona(const PersonaStore& store, const std::string& id) {
  return std::any_of(store.personas.begin(), store.personas.end(),
                     [&id](const Persona& p) { return p.id == id; });
}

}  // namespace

Result<std::vector<Persona>> persona_list(const platform::AppContext& app) {
  UBO_ASSIGN_OR_RETURN(auto store, load_persona_store(app));
  // A member of a local is not moved implicitly on return, so without std::move the whole list
  // would be copied.
  return std::move(store.personas);
}

// Updates the persona with the same id, or appends one when the id is empty or not found; an
// unknown non-empty id is kept as given. The returned copy carries the final id and timestamps.
Result<Persona> persona_save(const platform::AppContext& app, Persona persona,
                             const PersonaClock& now) {
  // A persona that the file could not be read back with would fail every command after it.
  if (nesting_depth(persona.settings) > settings_levels) return fail("recursion limit exceeded");
  UBO_ASSIGN_OR_RETURN(auto store, load_persona_store(app));
  const std::int64_t stamp = now();
  persona.updated_at = stamp;
  auto& personas = store.personas;
  auto stored = persona.id.empty()
                    ? personas.end()
                    : std::find_if(personas.begin(), personas.end(),
                                   [&persona](const Persona& p) { return p.id == persona.id; });
  if (stored != personas.end()) {
    // The creation time on file wins over whatever the caller passed in.
    persona.created_at = stored->created_at;
    *stored = persona;
  } else {
    if (persona.id.empty()) persona.id = base::new_uuid_v4();
    persona.created_at = stamp;
    personas.push_back(persona);
  }
  UBO_TRY(save_persona_store(app, store));
  return persona;
}

Status persona_delete(const platform::AppContext& app, const std::string& id) {
  UBO_ASSIGN_OR_RETURN(auto store, load_persona_store(app));
  auto removed = std::erase_if(store.personas, [&id](const Persona& p) { return p.id == id; });
  if (removed == 0) return fail("persona not found: {}", id);
  // Clears the selection along with its persona, so the saved file does not keep an active id that
  // points at nothing. An unset active id never compares equal to a string.
  if (store.active_id == id) store.active_id.reset();
  return save_persona_store(app, store);
}

Result<std::optional<std::string>> persona_get_active(const platform::AppContext& app) {
  UBO_ASSIGN_OR_RETURN(auto store, load_persona_store(app));
  // An active id with no matching persona is reported as none, and the file is left as it is.
  if (store.active_id && has_persona(store, *store.active_id)) return store.active_id;
  return std::optional<std::string>();
}

// An empty id clears the selection, and the event then carries an empty string.
Status persona_set_active(platform::AppContext& app, const std::string& id) {
  UBO_ASSIGN_OR_RETURN(auto store, load_persona_store(app));
  if (id.empty()) {
    store.active_id.reset();
  } else if (has_persona(store, id)) {
    store.active_id = id;
  } else {
    return fail("persona not found: {}", id);
  }
  // Saving comes before the event, so a listener that reloads on it finds the new selection, and a
  // failed save announces nothing.
  if (auto st = save_persona_store(app, store); !st) return st;
  // A page that missed the change learns of it from the next one; a lost event is not
  // the caller's failure.
  (void)app.emit("persona-changed", json::Value(id));
  return {};
}

}  // namespace ubo::stores
