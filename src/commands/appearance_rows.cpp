#include "commands/appearance_rows.h"

#include <optional>
#include <string>
#include <utility>

#include "commands/blocking_worker.h"
#include "stores/appearance.h"
#include "stores/backgrounds.h"

namespace ubo::commands {

using stores::AppearanceConfig;

void add_appearance_rows(CommandTable& table) {
  table.sync(
      "appearance_get",
      [](platform::App& app, std::optional<std::string> scope) {
        return stores::appearance_get(app, scope);
      },
      app(), opt<std::string>("scope"));
  // `config` is read before `scope`: a config that cannot be read rejects the call
  // whatever the scope holds.
  table.sync(
      "appearance_save",
      [](platform::App& app, AppearanceConfig config, std::optional<std::string> scope) {
        return stores::appearance_save(app, scope, config);
      },
      app(), arg<AppearanceConfig>("config"), opt<std::string>("scope"));
  table.sync(
      "theme_export_json",
      [](std::string dest, std::string json) { return stores::theme_export_json(dest, json); },
      arg<std::string>("dest"), arg<std::string>("json"));

  // The picked file is read and copied on a blocking worker: the main thread goes on
  // taking calls however slow the source is.
  table.task(
      "appearance_set_background",
      [](platform::App& app, std::string source_path) {
        return on_blocking_worker(
            app, "command appearance_set_background panicked: {}",
            [&app, source_path] { return stores::appearance_set_background(app, source_path); });
      },
      app(), arg<std::string>("sourcePath"));
  table.sync(
      "appearance_bg_path",
      [](platform::App& app, std::string filename) {
        return stores::appearance_bg_path(app, filename);
      },
      app(), arg<std::string>("filename"));
  table.sync(
      "appearance_bg_bytes",
      [](platform::App& app, std::string filename) -> Result<RawBytes> {
        UBO_ASSIGN_OR_RETURN(auto bytes, stores::appearance_bg_bytes(app, filename));
        return RawBytes{std::move(bytes)};
      },
      app(), arg<std::string>("filename"));
  table.sync(
      "appearance_clear_background",
      [](platform::App& app, std::string filename) {
        return stores::appearance_clear_background(app, filename);
      },
      app(), arg<std::string>("filename"));
}

}  // namespace ubo::commands
