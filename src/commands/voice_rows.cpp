/*
 * Registers the voice tool's commands and builds the one tool that the launcher uses. The
 * one-argument add_voice_rows passes that shared tool to the overload that does the registering.
 */
#include "commands/voice_rows.h"

#include <string>

#include "manifest/app_manifest.h"

namespace ubo::commands {

using services::SnvState;
using services::VoiceTool;

std::shared_ptr<const VoiceTool> launcher_voice_tool() {
  // Built on the first call and shared by later ones; C++ makes this initialisation run once even
  // when several threads arrive together.
  static const auto tool = [] {
    services::VoiceToolConfig config;
    config.version = std::string(manifest::app_version());
#ifdef UBO_SONVEL_DEV_DIR
    config.dev_resource_base = std::filesystem::path(UBO_SONVEL_DEV_DIR);
#endif
    return std::make_shared<const VoiceTool>(std::move(config));
  }();
  return tool;
}

void add_voice_rows(CommandTable& table) { add_voice_rows(table, launcher_voice_tool()); }

// The lambdas capture the pointer by value, so the rows keep the tool alive after the caller lets
// go of it. Binding and reading the state need only the app and bypass the tool.
void add_voice_rows(CommandTable& table, std::shared_ptr<const VoiceTool> tool) {
  table.sync(
      "snv_bind",
      [](platform::App& app, std::string path) { return services::snv_bind(app, path); }, app(),
      arg<std::string>("path"));
  table.sync(
      "snv_get_state", [](platform::App& app) { return services::snv_get_state(app); }, app());
  table.sync(
      "snv_start", [tool](platform::App& app) { return tool->snv_start(app); }, app());
  table.sync(
      "snv_stop", [tool](platform::App& app) { return tool->snv_stop(app); }, app());
  table.sync(
      "snv_start_api", [tool](platform::App& app) { return tool->snv_start_api(app); }, app());
  table.sync(
      "snv_stop_api", [tool](platform::App& app) { return tool->snv_stop_api(app); }, app());
  table.sync(
      "snv_exit_confirmed", [tool](platform::App& app) { tool->snv_exit_confirmed(app); }, app());
}

}  // namespace ubo::commands
