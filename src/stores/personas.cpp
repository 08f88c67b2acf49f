#include "stores/personas.h"

#include <algorithm>
#include <utility>

#include "base/ids.h"
#include "stores/app_data.h"

namespace ubo::stores {

const json::Record<Persona>& json_record(const Persona*) {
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

Result<base::StoreFile> persona_store_path(const platform::App& app) {
  return app_store_file(app, "personas.json");
}

Result<PersonaStore> load_persona_store(const platform::App& app) {
  UBO_ASSIGN_OR_RETURN(auto file, persona_store_path(app));
  return base::load_json_store(file, PersonaStore{});
}

Status save_persona_store(const platform::App& app, const PersonaStore& store) {
  UBO_ASSIGN_OR_RETURN(auto file, persona_store_path(app));
  return base::save_json_store(file, store);
}

namespace {

bool has_persona(const PersonaStore& store, const std::string& id) {
  return std::any_of(store.personas.begin(), store.personas.end(),
                     [&id](const Persona& p) { return p.id == id; });
}

}  // namespace

Result<std::vector<Persona>> persona_list(const platform::App& app) {
  UBO_ASSIGN_OR_RETURN(auto store, load_persona_store(app));
  return std::move(store.personas);
}

Result<Persona> persona_save(const platform::App& app, Persona persona, const PersonaClock& now) {
  UBO_ASSIGN_OR_RETURN(auto store, load_persona_store(app));
  const std::int64_t stamp = now();
  persona.updated_at = stamp;
  auto& personas = store.personas;
  auto stored = persona.id.empty()
                    ? personas.end()
                    : std::find_if(personas.begin(), personas.end(),
                                   [&persona](const Persona& p) { return p.id == persona.id; });
  if (stored != personas.end()) {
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

Status persona_delete(const platform::App& app, const std::string& id) {
  UBO_ASSIGN_OR_RETURN(auto store, load_persona_store(app));
  auto removed = std::erase_if(store.personas, [&id](const Persona& p) { return p.id == id; });
  if (removed == 0) return fail("persona not found: {}", id);
  if (store.active_id == id) store.active_id.reset();
  return save_persona_store(app, store);
}

Result<std::optional<std::string>> persona_get_active(const platform::App& app) {
  UBO_ASSIGN_OR_RETURN(auto store, load_persona_store(app));
  if (store.active_id && has_persona(store, *store.active_id)) return store.active_id;
  return std::optional<std::string>();
}

Status persona_set_active(platform::App& app, const std::string& id) {
  UBO_ASSIGN_OR_RETURN(auto store, load_persona_store(app));
  if (id.empty()) {
    store.active_id.reset();
  } else if (has_persona(store, id)) {
    store.active_id = id;
  } else {
    return fail("persona not found: {}", id);
  }
  if (auto st = save_persona_store(app, store); !st) return st;
  // A page that missed the change learns of it from the next one; a lost event is not
  // the caller's failure.
  (void)app.emit("persona-changed", json::Value(id));
  return {};
}

}  // namespace ubo::stores
