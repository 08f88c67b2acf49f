#include "commands/api_rows.h"

#include "stores/api_settings.h"
#include "updates/proxy.h"

namespace ubo::commands {

namespace {

// The proxy fields take effect after each successful read or save; a failure leaves the
// setting as it was.
Result<stores::ApiConfig> applying_proxy(Result<stores::ApiConfig> config) {
  if (config) updates::set_proxy_settings(config->proxy_mode, config->proxy_url);
  return config;
}

}  // namespace

void add_api_rows(CommandTable& table) {
  table.sync(
      "api_config_get",
      [](platform::App& app) { return applying_proxy(stores::api_config_get(app)); }, app());
  table.sync(
      "api_config_save",
      [](platform::App& app, stores::ApiConfig config) {
        return applying_proxy(stores::api_config_save(app, std::move(config)));
      },
      app(), arg<stores::ApiConfig>("config"));
}

}  // namespace ubo::commands
