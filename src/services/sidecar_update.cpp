/*
 * Ends the core and the game server so that files can be replaced, and later starts again those
 * that had been held. The stop works from the most certain knowledge to the least: first the
 * children the app state holds, then other listeners found by port, then a wait until both ports
 * are silent. Its result is the one thing carried over to the resume, which reads nothing else
 * about what ran before. Both look the app state up with try_state, so state that was never
 * registered is passed over.
 */
#include "services/sidecar_update.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/net/local_tcp.h"
#include "services/game_server.h"
#include "services/output_monitors.h"

namespace ubo::services {

namespace {

// Ends what listens on the port when it is the launcher's own service; another program,
// or one whose image name cannot be found, is left running and named in the launcher log.
void end_listener_for_update(std::uint16_t port, std::string_view image_prefix,
                             const ServiceSeams& seams) {
  // No value means there is no owner to deal with, and an owner marked as ended needs no note;
  // what remains is a listener left running.
  auto owner = end_own_listener(port, image_begins_with(image_prefix), seams);
  if (!owner || owner->ended) return;
  seams.log("sidecar",
            fmt::format("port {} held by {} (PID {}), left running", port,
                        owner->image ? *owner->image : std::string("unknown"), owner->pid));
}

bool core_port_answers(std::uint16_t port) {
  return platform::probe_local_port(port, core_stop_probe_timeout);
}

}  // namespace

StoppedSidecars stop_sidecars_for_update(platform::App& app, const ServiceSeams& seams) {
  StoppedSidecars stopped;
  if (auto* server = app.try_state<ServerProcess>()) {
    std::lock_guard lock(server->mutex);
    // The mutex stays locked through the kill and the status event, so code that takes the same
    // lock cannot come in between. The game is moved out last because the event still needs it.
    if (auto held = take_held_server(*server)) {
      (void)held->child->kill();
      emit_server_status(app, held->game, "stopped");
      stopped.game = std::move(held->game);
    }
  }

  // This must precede the sweep by port: `core_ran` reports a held child, and a core ended by its
  // port alone does not count, so it is not started again.
  stopped.core_ran = end_held_core(app, app.try_state<CoreProcess>(), seams, {});
  emit_server_status(app, "core", "stopped");

  end_listener_for_update(seams.server_port, server_image_prefix, seams);
  end_listener_for_update(seams.core_port, core_image_prefix, seams);

  // The ports are probed before the clock is read, so one probe happens in any case. The core port
  // is probed only once the server port is silent. Running out of time is no failure: the result
  // is the same as after a silent end.
  auto deadline = std::chrono::steady_clock::now() + sidecar_stop_wait;
  for (;;) {
    if (!probe_local_port(seams.server_port) && !core_port_answers(seams.core_port)) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(port_poll_period);
  }
  return stopped;
}

void resume_sidecars(platform::App& app, const StoppedSidecars& stopped,
                     const Result<ResourcePass>& pass, const ServiceSeams& seams) {
  if (stopped.core_ran) {
    if (auto* core = app.try_state<CoreProcess>()) {
      // A refused pass is turned into a failed Status, so a refusal and a failed start take the
      // same path to the log, and the server below still gets its turn.
      const Status started =
          pass ? start_core(app, *core, *pass, seams) : Status(Error{pass.error()});
      if (!started) seams.log("sidecar", fmt::format("resume core failed: {}", started.error()));
    }
  }
  if (stopped.game) {
    if (auto* server = app.try_state<ServerProcess>()) {
      const Status started = pass ? start_server(app, *server, *stopped.game, *pass, seams)
                                  : Status(Error{pass.error()});
      if (!started)
        seams.log("sidecar",
                  fmt::format("resume server failed game={}: {}", *stopped.game, started.error()));
    }
  }
}

}  // namespace ubo::services
