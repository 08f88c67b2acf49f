// The microphone and camera gate of a web view: a permission handler that grants the
// microphone, and the camera where the window's camera flag is set, to the launcher's own
// pages and to the local game server's panel, judged by the address of the frame that
// asks. Every other request is left as it came, so the web view handles it as it would
// without the gate. Messages begin with "[stt]" and go to standard error.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/framework/window.h"

namespace ubo::shell {

// Whether the frame at `url` may be granted: a local page (the embedded pages' origin, the
// development server's page URL, "<protocol>.localhost" of a protocol the launcher
// registers, under the embedded pages' scheme) or the game server's panel on port 3000 of
// localhost or 127.0.0.1. Scheme, host and port must match exactly (a missing port is the
// scheme's default one); an address that does not parse is not trusted.
bool is_gate_trusted_frame(std::string_view url);

// The handler: decides one request, given the camera flag fixed at installation.
void on_permission_requested(bool camera_allowed, platform::PermissionRequest& request);

// Asks the framework to run the installation steps with the window's web view on the main
// loop. The result is only whether the framework took the request; what fails in the steps
// themselves is printed there.
Status install_mic_permission_gate(platform::Window& window, bool camera_allowed);

// install_mic_permission_gate as both its callers use it: a refused request prints
// "[stt] failed to install microphone permission gate: {}" and the window goes on without
// the gate.
void gate_web_view(platform::Window& window, bool camera_allowed);

}  // namespace ubo::shell
