/*
 * Registers the commands that report on, start, stop and restart the core and the game server.
 * Each lambda gets its process state by reference and hands it to one services function. Starts
 * and restarts first obtain a pass to the resource folder, while status and stop rows skip it and
 * stay sync.
 */
#include "commands/service_rows.h"

#include <string>

#include "services/core_service.h"
#include "services/game_server.h"
#include "services/service_state.h"
#include "updates/channel_steps.h"

namespace ubo::commands {

using services::CoreProcess;
using services::ServerProcess;

void add_service_rows(CommandTable& table) {
  table.sync(
      "core_status", [](CoreProcess& state) { return services::core_status(state); },
      state<CoreProcess>("state"));
  // The starts run as tasks: the core and the servers run from the resource folder, so they
  // start through its door (updates::enter_resource_folder), which waits for the settle of
  // interrupted applies and for a running apply, never on the main thread.
  table.task(
      "start_core",
      [](platform::App& app, CoreProcess& state) -> Status {
        UBO_ASSIGN_OR_RETURN(auto pass, updates::enter_resource_folder(app));
        // The pass is lent to start_core and remains a local of this lambda, so it is given up
        // only after the start has returned.
        return services::start_core(app, state, pass);
      },
      app(), state<CoreProcess>("state"));
  // Stopping needs no pass, so it does not wait behind a running apply. The lambda returns
  // nothing, so the row has no error to report.
  table.sync(
      "stop_core", [](platform::App& app, CoreProcess& state) { services::stop_core(app, state); },
      app(), state<CoreProcess>("state"));
  table.task(
      "restart_core",
      [](platform::App& app, CoreProcess& state) -> Status {
        // The pass is taken before restart_core is called, so a refusal leaves a running core
        // untouched.
        UBO_ASSIGN_OR_RETURN(auto pass, updates::enter_resource_folder(app));
        return services::restart_core(app, state, pass);
      },
      app(), state<CoreProcess>("state"));
  table.sync(
      "server_status", [](ServerProcess& state) { return services::server_status(state); },
      state<ServerProcess>("state"));
  table.task(
      "start_server",
      [](platform::App& app, ServerProcess& state, std::string game) -> Status {
        UBO_ASSIGN_OR_RETURN(auto pass, updates::enter_resource_folder(app));
        return services::start_server(app, state, game, pass);
      },
      app(), state<ServerProcess>("state"), arg<std::string>("game"));
  table.sync(
      "stop_server",
      [](platform::App& app, ServerProcess& state) { services::stop_server(app, state); }, app(),
      state<ServerProcess>("state"));
  // Unlike the start, this takes no game from the page; restart_server has only the App, the state
  // and the pass to work from.
  table.task(
      "restart_server",
      [](platform::App& app, ServerProcess& state) -> Status {
        UBO_ASSIGN_OR_RETURN(auto pass, updates::enter_resource_folder(app));
        return services::restart_server(app, state, pass);
      },
      app(), state<ServerProcess>("state"));
  // This row is given the App and the game's name but not the ServerProcess, so the call does not
  // receive the process state directly.
  table.sync(
      "server_boot_timeout",
      [](platform::App& app, std::string game) { services::server_boot_timeout(app, game); }, app(),
      arg<std::string>("game"));
}

}  // namespace ubo::commands
