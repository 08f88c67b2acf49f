#include "commands/service_rows.h"

#include <string>

#include "services/core_service.h"
#include "services/game_server.h"
#include "services/service_state.h"

namespace ubo::commands {

using services::CoreProcess;
using services::ServerProcess;

void add_service_rows(CommandTable& table) {
  table.sync(
      "core_status", [](CoreProcess& state) { return services::core_status(state); },
      state<CoreProcess>("state"));
  table.sync(
      "start_core",
      [](platform::App& app, CoreProcess& state) { return services::start_core(app, state); },
      app(), state<CoreProcess>("state"));
  table.sync(
      "stop_core", [](platform::App& app, CoreProcess& state) { services::stop_core(app, state); },
      app(), state<CoreProcess>("state"));
  table.sync(
      "restart_core",
      [](platform::App& app, CoreProcess& state) { return services::restart_core(app, state); },
      app(), state<CoreProcess>("state"));
  table.sync(
      "server_status", [](ServerProcess& state) { return services::server_status(state); },
      state<ServerProcess>("state"));
  table.sync(
      "start_server",
      [](platform::App& app, ServerProcess& state, std::string game) {
        return services::start_server(app, state, game);
      },
      app(), state<ServerProcess>("state"), arg<std::string>("game"));
  table.sync(
      "stop_server",
      [](platform::App& app, ServerProcess& state) { services::stop_server(app, state); }, app(),
      state<ServerProcess>("state"));
  table.sync(
      "restart_server",
      [](platform::App& app, ServerProcess& state) { return services::restart_server(app, state); },
      app(), state<ServerProcess>("state"));
  table.sync(
      "server_boot_timeout",
      [](platform::App& app, std::string game) { services::server_boot_timeout(app, game); }, app(),
      arg<std::string>("game"));
}

}  // namespace ubo::commands
