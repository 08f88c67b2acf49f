/*
 * Loads and saves one look per scope as JSON, and writes exported themes. A load or save first
 * maps its scope to a store file through a fixed table, then hands that file to the shared JSON
 * store functions, with json_record tying JSON keys to struct fields. The export uses neither the
 * table nor the record: it takes finished text and a path. No look is cached here, so each load
 * goes back to the store file.
 */
#include "stores/appearance.h"

#include <array>
#include <utility>

#include "base/fs.h"
#include "base/json_store.h"
#include "base/text.h"
#include "stores/app_data.h"

namespace ubo::stores {

// The pointer parameter is unnamed and never read; its type alone selects this overload.
const json::Record<AppearanceConfig>& json_record(const AppearanceConfig*) {
  using json::Absent;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const auto record = [] {
    json::Record<AppearanceConfig> r("AppearanceConfig");
    // These keys are the stored format: after a rename, values in files already saved would no
    // longer be found under the new key. An empty write_null field is written as null instead of
    // being left out.
    r.defaulted("version", &AppearanceConfig::version)
        .defaulted("preset", &AppearanceConfig::preset)
        .defaulted("colors", &AppearanceConfig::colors)
        .defaulted("gradientAngle", &AppearanceConfig::gradientAngle)
        .defaulted("colorIntensity", &AppearanceConfig::colorIntensity)
        .optional("backgroundImage", &AppearanceConfig::backgroundImage, Absent::write_null)
        .defaulted("overlayOpacity", &AppearanceConfig::overlayOpacity)
        .optional("glowColor", &AppearanceConfig::glowColor, Absent::write_null)
        .optional("surfaceOpacity", &AppearanceConfig::surfaceOpacity, Absent::write_null)
        .defaulted("cardTone", &AppearanceConfig::cardTone)
        .defaulted("cardStyle", &AppearanceConfig::cardStyle)
        .optional("backgroundLuminance", &AppearanceConfig::backgroundLuminance, Absent::write_null)
        .optional("backgroundBusyness", &AppearanceConfig::backgroundBusyness, Absent::write_null)
        .defaulted("homeHover", &AppearanceConfig::homeHover);
    return r;
  }();
  return record;
}

namespace {

// The caller's scope is only compared with this table and never joined into a path, so "../x" is
// refused like any unknown word.
struct ScopeFile {
  std::string_view scope;
  std::string_view file;
};

// The empty scope is the launcher's own look.
constexpr std::array<ScopeFile, 4> scope_files{{
    {"", "appearance.json"},
    {"theater", "appearance_theater.json"},
    {"dnd", "appearance_dnd.json"},
    {"coc", "appearance_coc.json"},
}};

// The folder is created before the scope is judged, so a refused scope still leaves it.
Result<base::StoreFile> appearance_store_file(const platform::AppContext& app,
                                              const std::optional<std::string>& scope) {
  // A failure to create the directory is reported ahead of an unknown scope.
  UBO_TRY(ensure_app_data_dir(app));
  // No scope and an empty scope both select appearance.json.
  std::string_view wanted = scope ? std::string_view(*scope) : std::string_view();
  for (const auto& entry : scope_files) {
    // "dnd" matches the third row and gives appearance_dnd.json; "DND" matches none and reaches
    // the failure below.
    if (entry.scope == wanted) return app_store_file(app, entry.file, base::colon_texts, true);
  }
  return fail("unknown appearance scope: {}", wanted);
}

}  // namespace

Result<AppearanceConfig> appearance_get(const platform::AppContext& app,
                                        const std::optional<std::string>& scope) {
  UBO_ASSIGN_OR_RETURN(auto file, appearance_store_file(app, scope));
  return base::load_json_store(file, AppearanceConfig{});
}

Status appearance_save(const platform::AppContext& app, const std::optional<std::string>& scope,
                       const AppearanceConfig& config) {
  UBO_ASSIGN_OR_RETURN(auto file, appearance_store_file(app, scope));
  // Nothing is merged with the stored look, so a caller changing one field should start from what
  // appearance_get returned.
  return base::save_json_store(file, config);
}

Status theme_export_json(const std::string& dest, std::string_view json) {
  // Lower-casing serves the test alone: "Theme.JSON" passes and keeps its spelling on disk. The
  // text itself is not parsed.
  if (!base::to_lower_full(dest).ends_with(".json"))
    return fail("destination must be a .json file");
  // Replaced atomically like the stores, so a failed export never leaves half a theme
  // where the user's previous file was.
  auto written = base::replace_file_atomically(dest, json);
  if (!written) return fail("write theme file: {}", written.error());
  return {};
}

}  // namespace ubo::stores
