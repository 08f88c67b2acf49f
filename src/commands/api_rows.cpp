#include "commands/api_rows.h"

#include "stores/api_settings.h"

namespace ubo::commands {

void add_api_rows(CommandTable& table) {
  table.sync(
      "api_config_get", [](platform::App& app) { return stores::api_config_get(app); }, app());
  table.sync(
      "api_config_save",
      [](platform::App& app, stores::ApiConfig config) {
        return stores::api_config_save(app, std::move(config));
      },
      app(), arg<stores::ApiConfig>("config"));
}

}  // namespace ubo::commands
