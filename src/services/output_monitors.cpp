/*
 * Drains a child's event stream until it ends and turns the events into log lines and status
 * announcements. Both monitors feed one shared loop and differ in the handlers they pass to it.
 * When the child terminates, its pid is compared under the lock with the child held in the state:
 * a match means that nobody took it out, so the exit is unexpected and the monitor clears the
 * state and announces it. Without a match the state belongs to someone else by now and is left
 * alone.
 */
#include "services/output_monitors.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "services/server_log.h"
#include "services/service_state.h"

namespace ubo::services {

namespace {

// These words are written to the launcher log and also steer the exit handlers, which compare
// against them.
constexpr std::string_view unexpected_exit = "unexpected";
constexpr std::string_view after_stop = "after stop";

// The server log writes the code as "Some(3)" or "None".
std::string server_log_exit_code(std::optional<int> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Hands each output piece to the server log and every other event to `on_error` or
// `on_exit`, until the stream ends. A termination does not end the loop: output that is read
// after it is still logged.
template <class OnError, class OnExit>
void run_monitor(platform::App& app, platform::ChildEventStream& events, OnError on_error,
                 OnExit on_exit) {
  LogBuffer& buffer = app.state<LogBuffer>();
  while (auto event = events.next()) {
    switch (event->kind) {
      case platform::ChildEvent::Kind::stdout_data:
        push_output_chunk(buffer, app, "stdout", event->data);
        break;
      case platform::ChildEvent::Kind::stderr_data:
        push_output_chunk(buffer, app, "stderr", event->data);
        break;
      case platform::ChildEvent::Kind::error:
        on_error(buffer, event->data);
        break;
      case platform::ChildEvent::Kind::terminated:
        on_exit(buffer, event->exit_code);
        break;
    }
  }
}

}  // namespace

std::string format_exit_code(std::optional<int> code) {
  return code ? std::to_string(*code) : std::string("none");
}

void emit_server_status(platform::App& app, std::string_view service, std::string_view status) {
  json::Object payload;
  payload.set("service", json::Value(service));
  payload.set("status", json::Value(status));
  (void)app.emit("server-status-changed", json::Value(std::move(payload)));
}

void monitor_core_output(platform::App& app, std::shared_ptr<platform::ChildEventStream> events,
                         std::uint32_t pid) {
  auto on_error = [&](LogBuffer& buffer, const std::string& error) {
    server_log_system(buffer, app, fmt::format("core sidecar error: {}", error));
  };
  auto on_exit = [&](LogBuffer& buffer, std::optional<int> code) {
    server_log_system(buffer, app,
                      fmt::format("UBO Core exited (code={})", server_log_exit_code(code)));
    // This stays "after stop" when there is no state, no child or another child. If this monitor
    // watches pid 100 and the state already holds pid 200, the new child is not touched.
    std::string_view kind = after_stop;
    std::unique_ptr<platform::ShellChild> ended;
    if (auto* core = app.try_state<CoreProcess>()) {
      std::lock_guard lock(core->mutex);
      if (core->child && core->child->pid() == pid) {
        // Only moved out here; the handle is destroyed after the lock is released, so its
        // destructor does not run while others wait for the state.
        ended = std::move(core->child);
        kind = unexpected_exit;
      }
    }
    ended.reset();  // the process has ended; dropping its handle kills nothing
    base::write_launcher_log("sidecar",
                             fmt::format("core exited code={} {}", format_exit_code(code), kind));
    if (kind == unexpected_exit) emit_server_status(app, "core", "stopped");
  };
  run_monitor(app, *events, on_error, on_exit);
}

void monitor_server_output(platform::App& app, std::string game,
                           std::shared_ptr<platform::ChildEventStream> events, std::uint32_t pid) {
  // An error event is only logged. The state keeps its child until a termination arrives.
  auto on_error = [&](LogBuffer& buffer, const std::string& error) {
    base::write_launcher_log("sidecar", fmt::format("server error game={}: {}", game, error));
    server_log_system(buffer, app, fmt::format("sidecar error: {}", error));
  };
  auto on_exit = [&](LogBuffer& buffer, std::optional<int> code) {
    server_log_system(buffer, app,
                      fmt::format("server exited (code={})", server_log_exit_code(code)));
    std::string_view kind = after_stop;
    std::unique_ptr<platform::ShellChild> ended;
    auto* server = app.try_state<ServerProcess>();
    {
      // Owns no mutex until a registered state is found, and then holds it to the end of the
      // block.
      std::unique_lock<std::mutex> lock;
      if (server) {
        lock = std::unique_lock(server->mutex);
        if (server->child && server->child->pid() == pid) kind = unexpected_exit;
      }
      // Written under the lock, so this line cannot fall among those that start_locked logs while
      // it holds the same lock.
      base::write_launcher_log("sidecar", fmt::format("server exited game={} code={} {}", game,
                                                      format_exit_code(code), kind));
      // The kind becomes unexpected only after `server` was found to be non-null, so it can be
      // dereferenced here.
      if (kind == unexpected_exit) {
        ended = std::move(server->child);
        server->game.clear();
      }
    }
    ended.reset();
    // Sent after the lock is released. An exit after a stop stays silent, since stop_server,
    // restart_server and the switch in start_locked announce it themselves.
    if (kind == unexpected_exit) emit_server_status(app, game, "stopped");
  };
  run_monitor(app, *events, on_error, on_exit);
}

}  // namespace ubo::services
