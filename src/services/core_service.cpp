#include "services/core_service.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/net/local_tcp.h"
#include "services/output_monitors.h"
#include "services/server_log.h"

namespace ubo::services {

namespace {

constexpr std::chrono::milliseconds shutdown_connect_timeout{500};
constexpr std::string_view shutdown_request =
    "POST /api/shutdown HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
static_assert(shutdown_request.size() == 48);

// Reports the core stopped after end_held_core; `line` goes to the server log when a child
// was held.
void end_core(platform::App& app, CoreProcess& state, const ServiceSeams& seams,
              std::string_view line) {
  (void)end_held_core(app, &state, seams, line);
  emit_server_status(app, "core", "stopped");
}

}  // namespace

ServiceSeams::ServiceSeams()
    : core_port(services::core_port),
      server_port(services::server_port),
      add_to_launcher_job([](std::uint32_t pid) { services::add_to_launcher_job(pid); }),
      sidecar_command([](const platform::App& app, std::string_view name) {
        return platform::sidecar_command(app, name);
      }),
      spawn(
          [](const platform::SidecarCommand& command) { return platform::spawn_sidecar(command); }),
      log([](std::string_view tag, std::string_view message) {
        base::write_launcher_log(tag, message);
      }) {}

const ServiceSeams& real_service_seams() {
  static const ServiceSeams seams;
  return seams;
}

void request_core_shutdown(std::uint16_t port) {
  platform::LocalConnection connection =
      platform::connect_local_port(port, shutdown_connect_timeout);
  // The request goes out whole and the connection is closed; no answer is waited for.
  if (connection) (void)connection.send_all(shutdown_request);
}

bool end_held_core(platform::App& app, CoreProcess* state, const ServiceSeams& seams,
                   std::string_view line) {
  if (!state) {
    request_core_shutdown(seams.core_port);
    return false;
  }
  // The child leaves the state before the core hears the request: a core that honours it
  // at once is then no longer held, so its monitor takes the exit for the stop it is.
  std::lock_guard lock(state->mutex);
  std::unique_ptr<platform::ShellChild> child = std::move(state->child);
  request_core_shutdown(seams.core_port);
  if (!child) return false;
  if (!line.empty()) note_server_log(app, line);
  (void)child->kill();
  return true;
}

void note_server_log(platform::App& app, std::string_view text) {
  if (LogBuffer* buffer = app.try_state<LogBuffer>()) server_log_system(*buffer, app, text);
}

Status start_core(platform::App& app, CoreProcess& state, const ResourcePass&,
                  const ServiceSeams& seams) {
  // Held through the owner look-ups, the wait and the spawn.
  std::lock_guard lock(state.mutex);
  if (state.child) {
    emit_server_status(app, "core", "running");
    return {};
  }
  seams.log("sidecar", "BEGIN start core");

  auto port_answers = [&] { return probe_local_port(seams.core_port); };
  if (port_answers()) {
    auto owner = end_own_listener(
        seams.core_port, image_begins_with(core_image_prefix), seams, [&](const PortOwner& orphan) {
          note_server_log(app, fmt::format("killing orphaned Core {} (PID {}) on :{}",
                                           *orphan.image, orphan.pid, seams.core_port));
        });
    if (owner && !owner->ended && !owner->image) {
      // A core that a stop has just ended may still listen while its image can no longer
      // be read: its port is awaited, as after a restart, before the listener counts as
      // another program's.
      wait_until_port_free(port_answers, service_port_wait);
      if (!port_answers()) owner.reset();
    }
    if (owner && owner->ended) {
      wait_until_port_free(port_answers, service_port_wait);
    } else if (owner) {
      // Another program serves the port: it is used as it is. It stays outside the
      // launcher's job, so that the launcher never ends a program it did not start.
      note_server_log(app,
                      fmt::format("UBO Core already listening on 127.0.0.1:{}, reusing (PID {})",
                                  seams.core_port, owner->pid));
      emit_server_status(app, "core", "running");
      return {};
    }
  }

  UBO_ASSIGN_OR_RETURN(auto command, seams.sidecar_command(app, core_sidecar));
  command.set_env(std::string(node_options_name), std::string(node_options_value));
  UBO_ASSIGN_OR_RETURN(auto spawned, seams.spawn(command));

  std::uint32_t pid = spawned.child->pid();
  seams.add_to_launcher_job(pid);
  state.child = std::move(spawned.child);
  note_server_log(app, fmt::format("UBO Core spawned (:{}, resident)", seams.core_port));
  emit_server_status(app, "core", "running");
  seams.log("sidecar", "END start core");
  app.spawn_blocking([&app, events = std::move(spawned.events), pid]() mutable {
    monitor_core_output(app, std::move(events), pid);
  });
  return {};
}

void stop_core(platform::App& app, CoreProcess& state, const ServiceSeams& seams) {
  end_core(app, state, seams, "stopping UBO Core");
}

Status restart_core(platform::App& app, CoreProcess& state, const ResourcePass& pass,
                    const ServiceSeams& seams) {
  end_core(app, state, seams, "restarting UBO Core");
  wait_until_port_free([&] { return probe_local_port(seams.core_port); }, service_port_wait);
  return start_core(app, state, pass, seams);
}

bool core_status(CoreProcess& state) {
  std::lock_guard lock(state.mutex);
  return state.child != nullptr;
}

}  // namespace ubo::services
