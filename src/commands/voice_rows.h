// The voice tool's commands: snv_bind, snv_get_state, snv_start, snv_stop, snv_start_api,
// snv_stop_api and snv_exit_confirmed.
#pragma once

#include "commands/dispatcher.h"
#include "services/voice_tool.h"

namespace ubo::commands {

void add_voice_rows(CommandTable& table);

// The rows over a tool of the caller's own (tests give seams through its config).
void add_voice_rows(CommandTable& table, std::shared_ptr<const services::VoiceTool> tool);

// The launcher's tool: its version, and in development builds the source tree's
// vendor/sonvel as the fallback of the shipped resources.
std::shared_ptr<const services::VoiceTool> launcher_voice_tool();

}  // namespace ubo::commands
