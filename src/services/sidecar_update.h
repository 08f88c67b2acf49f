// Stopping the services before a content apply writes its files, and starting again
// afterwards exactly what the launcher itself had been running. The stop runs under the
// updates' apply claim, the resume once the apply has let it go, through the resource
// folder's door like every start; neither fails (the resume's failures are only logged).
#pragma once

#include <optional>
#include <string>

#include "platform/framework/app.h"
#include "services/core_service.h"

namespace ubo::services {

inline constexpr std::chrono::milliseconds sidecar_stop_wait{5000};
inline constexpr std::chrono::milliseconds core_stop_probe_timeout{100};

// What the stop ended: the held game server's game, and whether a core child was held (a
// reused foreign core is not).
struct StoppedSidecars {
  std::optional<std::string> game;
  bool core_ran = false;
  bool operator==(const StoppedSidecars&) const = default;
};

// Ends the held server and the held core (reporting both "stopped"; the core always),
// ends the launcher's own services still listening on the two ports (image names beginning
// "ubo-server" on the server port, "ubo-core" on the core port) while any other program
// there is left running, and waits up to 5 s for both ports to fall silent.
StoppedSidecars stop_sidecars_for_update(platform::App& app,
                                         const ServiceSeams& seams = real_service_seams());

// Starts the core when one ran, then the server of the stopped game; a failure is written
// to the launcher log and does not keep the other from starting. `pass` is the door's answer:
// when it refused (the folder is not whole), nothing starts and its text is each start's
// failure.
void resume_sidecars(platform::App& app, const StoppedSidecars& stopped,
                     const Result<ResourcePass>& pass,
                     const ServiceSeams& seams = real_service_seams());

}  // namespace ubo::services
