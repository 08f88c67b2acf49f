// The output monitors of the two services: one task per spawned child that carries its
// output into the server log, writes its errors and its exit to the server log and the
// launcher log, and, when the child ends while the registered state still holds it (same
// process id), empties that state and announces the service as "stopped".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/framework/app.h"
#include "platform/framework/shell_service.h"

namespace ubo::services {

// The exit code as the launcher log writes it: "3", "-2", or "none" without a code. (The
// server log writes "Some(3)" / "None".)
std::string format_exit_code(std::optional<int> code);

// Sends "server-status-changed" with {"service","status"} to every window; a failure to
// send is ignored.
void emit_server_status(platform::App& app, std::string_view service, std::string_view status);

// Task bodies: each runs until the child's event stream ends.
void monitor_core_output(platform::App& app, std::shared_ptr<platform::ChildEventStream> events,
                         std::uint32_t pid);
void monitor_server_output(platform::App& app, std::string game,
                           std::shared_ptr<platform::ChildEventStream> events, std::uint32_t pid);

}  // namespace ubo::services
