// The companion personas: personas.json in the app data directory holds every persona the
// user made and which one is active. Each command loads the whole file, works on that copy
// and, when it changes something, rewrites the file whole before it answers; nothing is
// kept in memory between commands.
//
// The store makes a new persona's id (a random UUID) and its times; an id that a caller
// gives is kept as it is and compared byte for byte. Only persona_set_active makes a
// persona active or announces a change ("persona-changed" with the id, "" when cleared).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/json_store.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/framework/app_context.h"

namespace ubo::stores {

struct Persona {
  std::string id;
  std::string name;
  std::int64_t created_at = 0;  // Unix milliseconds
  std::int64_t updated_at = 0;
  json::Value settings;  // the pages' own, kept as given (null when absent)

  bool operator==(const Persona&) const = default;
};

struct PersonaStore {
  std::uint32_t version = 1;  // kept as loaded, written back unchanged
  std::vector<Persona> personas;
  std::optional<std::string> active_id;  // may name a persona that is gone

  bool operator==(const PersonaStore&) const = default;
};

// "id" and "name" required; "createdAt", "updatedAt" (i64) default to 0; "settings" takes
// any value. Object or array form; "struct Persona" in type faults.
const json::Record<Persona>& json_record(const Persona*);
// "version" (u32) and "personas" required; "activeId" string or null, written as null.
const json::Record<PersonaStore>& json_record(const PersonaStore*);

// personas.json, its folder created first ("cannot resolve app data dir: {}",
// "cannot create app data dir: {}"); the file's texts name it by its bare name.
Result<base::StoreFile> persona_store_path(const platform::AppContext& app);

// The stored personas, or {version 1, no personas, no active} when there is no file; a
// file that cannot be read or parsed is an error, never the default.
Result<PersonaStore> load_persona_store(const platform::AppContext& app);
Status save_persona_store(const platform::AppContext& app, const PersonaStore& store);

// Milliseconds since the Unix epoch, read once per change.
using PersonaClock = std::function<std::int64_t()>;

// The command bodies.
Result<std::vector<Persona>> persona_list(const platform::AppContext& app);
// An empty id makes a new persona; a stored id replaces the first persona with it in its
// place, keeping its createdAt; any other id is appended. The caller's times are never
// kept. Nothing becomes active and nothing is announced. Settings nested deeper than the
// file's reader could take back are refused first ("recursion limit exceeded").
Result<Persona> persona_save(const platform::AppContext& app, Persona persona,
                             const PersonaClock& now = base::now_millis);
// Removes every persona with the id ("persona not found: {}" when none); deleting the
// active one leaves none active, without an event.
Status persona_delete(const platform::AppContext& app, const std::string& id);
// The active id when it names a stored persona, else none.
Result<std::optional<std::string>> persona_get_active(const platform::AppContext& app);
// "" clears the active persona; another id must be stored ("persona not found: {}"). The
// file is rewritten and the change announced even when the active persona stays the same.
Status persona_set_active(platform::AppContext& app, const std::string& id);

}  // namespace ubo::stores
