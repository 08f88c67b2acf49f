/*
 * Registers the server-log commands, which all work on a LogBuffer bound from the program's state
 * and taken by reference, so none of them owns or copies the buffer. Only the row that adds a line
 * also needs the App.
 */
#include "commands/server_log_rows.h"

#include <string>

#include "services/server_log.h"

namespace ubo::commands {

void add_server_log_rows(CommandTable& table) {
  using services::LogBuffer;
  table.sync(
      "server_logs_get", [](LogBuffer& buffer) { return services::server_logs_get(buffer); },
      state<LogBuffer>("buffer"));
  table.sync(
      "server_logs_clear", [](LogBuffer& buffer) { services::server_logs_clear(buffer); },
      state<LogBuffer>("buffer"));
  table.sync(
      "server_log_system",
      [](LogBuffer& buffer, platform::App& app, std::string text) {
        services::server_log_system(buffer, app, text);
      },
      state<LogBuffer>("buffer"), app(), arg<std::string>("text"));
}

}  // namespace ubo::commands
