// The core service `ubo-core`, which serves the companion's data on 127.0.0.1:3100 while
// the launcher runs: starting it (recovering an orphaned copy of an earlier run, reusing
// any other program that already serves the port), stopping and restarting it, whether a
// child is held, and the request that asks a running core to shut down.
//
// Every start, stop and restart runs on the calling thread under the `CoreProcess` lock;
// lines for the operator go to the server log, the BEGIN/END lines to the launcher log
// (tag "sidecar"). The child's output is carried by a monitor task (output_monitors.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "platform/framework/app.h"
#include "platform/framework/shell_service.h"
#include "services/ports.h"
#include "services/resource_pass.h"
#include "services/service_state.h"

namespace ubo::services {

// The image-name prefixes by which the launcher knows its own service processes.
inline constexpr std::string_view core_image_prefix = "ubo-core";
// The shipped executable of the core service (without the system's executable suffix).
inline constexpr std::string_view core_sidecar = "ubo-core";
inline constexpr std::string_view server_image_prefix = "ubo-server";

inline constexpr std::string_view node_options_name = "NODE_OPTIONS";
inline constexpr std::string_view node_options_value = "--enable-network-family-autoselection";

inline constexpr std::chrono::milliseconds service_port_wait{3000};

// What the supervision of the two services does to the world, with the real operations as
// defaults; tests replace single members (other ports, a recording job, a spawn that adds
// variables). The port owners are found and ended through the members of PortOwnerSeams.
struct ServiceSeams : PortOwnerSeams {
  ServiceSeams();

  std::uint16_t core_port;
  std::uint16_t server_port;
  std::function<void(std::uint32_t pid)> add_to_launcher_job;
  std::function<Result<platform::SidecarCommand>(const platform::App& app, std::string_view name)>
      sidecar_command;
  std::function<Result<platform::SpawnedChild>(const platform::SidecarCommand& command)> spawn;
  base::LogWriter log;
};

// The seams of a running launcher: the fixed ports and the real operations.
const ServiceSeams& real_service_seams();

// Sends "POST /api/shutdown" (HTTP/1.0, 48 bytes, no body) to 127.0.0.1:port after a
// connect of at most 500 ms and closes the connection without reading an answer. Every
// failure is silent.
void request_core_shutdown(std::uint16_t port = core_port);

// Starts the core unless one is held. A listener on the core port whose image name begins
// with "ubo-core" is an orphan of an earlier run and is ended first; any other listener is
// reused (and left outside the launcher's job, as the launcher did not start it); one whose
// image name cannot be read is first given up to 3 s to fall silent, as a core that is
// still ending would, and the core is spawned when it does. Fails with the shell service's
// text when the executable cannot be found or spawned. The core runs from the resource
// folder: the caller holds a pass of its door.
Status start_core(platform::App& app, CoreProcess& state, const ResourcePass& pass,
                  const ServiceSeams& seams = real_service_seams());
// Asks the core to shut down, then kills a held child; always reports "stopped".
void stop_core(platform::App& app, CoreProcess& state,
               const ServiceSeams& seams = real_service_seams());
// As stop_core, waits up to 3 s for the port to fall silent, then start_core.
Status restart_core(platform::App& app, CoreProcess& state, const ResourcePass& pass,
                    const ServiceSeams& seams = real_service_seams());
// Takes a held child out of `state` (when there is one), asks the core on the port to shut
// down and kills the child, all under the state's lock; `line` (unless empty) goes to the
// server log when a child was held. True when one was. Reports no status.
bool end_held_core(platform::App& app, CoreProcess* state, const ServiceSeams& seams,
                   std::string_view line);
// Whether a child is held (a reused listener is not).
bool core_status(CoreProcess& state);

// Shared by the supervision modules: a line in the server log, when the app has one.
void note_server_log(platform::App& app, std::string_view text);

}  // namespace ubo::services
