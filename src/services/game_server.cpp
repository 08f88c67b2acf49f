/*
 * Keeps at most one server child in a ServerProcess and moves it through start, switch, stop and
 * restart. A start resolves the game first, then under the state's lock replaces another game's
 * child, frees the port, spawns, stores the new child and hands its event stream to a background
 * monitor. Stop, restart and switch empty the state through take_held_server before they kill. The
 * monitor of the old child therefore finds no matching pid later and does not announce "stopped" a
 * second time.
 */
#include "services/game_server.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "manifest/games.h"
#include "services/output_monitors.h"

namespace ubo::services {

namespace {

// "{image} (PID {pid})" of what listens on the port, when both are known.
std::optional<std::string> owner_text(const ServiceSeams& seams, std::uint16_t port) {
  auto pid = seams.find_listening_pid(port);
  if (!pid) return std::nullopt;
  auto name = seams.image_name_of_pid(*pid);
  if (!name) return std::nullopt;
  return fmt::format("{} (PID {})", *name, *pid);
}

// The body of start_server from the point where the lock is held.
Status start_locked(platform::App& app, ServerProcess& state, const std::string& game,
                    const ServerSpec& spec, const ServiceSeams& seams) {
  if (state.child) {
    // A repeated start of the same game succeeds without touching the port or the process; another
    // game falls through to the switch below.
    if (state.game == game) {
      seams.log("sidecar", fmt::format("END start server game={} (already running)", game));
      return {};
    }
    note_server_log(app,
                    fmt::format("switching game ({} -> {}), killing server", state.game, game));
    // The old child is gone from the state from here on, so a start that fails further down leaves
    // no server held and does not bring the old game back.
    auto held = take_held_server(state);
    (void)held->child->kill();
    emit_server_status(app, held->game, "stopped");
  }

  auto port_answers = [&] { return probe_local_port(seams.server_port); };
  // A child that was just killed may still hold the port for a moment. The wait gives up after
  // service_port_wait without saying so, which is why the port is probed again after it.
  if (port_answers()) wait_until_port_free(port_answers, service_port_wait);
  if (port_answers()) {
    // Only a listener whose image name begins with server_image_prefix is ended. The callback runs
    // once that name is known, so orphan.image can be dereferenced in it.
    auto owner = end_own_listener(
        seams.server_port, image_begins_with(server_image_prefix), seams,
        [&](const PortOwner& orphan) {
          note_server_log(app, fmt::format("killing orphaned sidecar {} (PID {}) on :{}",
                                           *orphan.image, orphan.pid, seams.server_port));
        });
    if (owner && owner->ended) wait_until_port_free(port_answers, service_port_wait);
  }
  // This last probe decides: whatever still answers is left running and the start fails before
  // anything is spawned.
  if (port_answers()) {
    auto owner = owner_text(seams, seams.server_port);
    note_server_log(app, fmt::format("port 127.0.0.1:{} is occupied by an external process{}",
                                     seams.server_port, owner ? ": " + *owner : std::string()));
    seams.log("sidecar", fmt::format("start server failed game={}: port {} occupied{}", game,
                                     seams.server_port, owner ? " by " + *owner : std::string()));
    // With other.exe listening as pid 4242 the error reads "port_occupied|other.exe (PID 4242)";
    // when either look-up gives nothing, the plain code below is returned.
    if (owner) return fail("port_occupied|{}", *owner);
    return Error{"port_occupied"};
  }

  auto failed = [&](Error error) {
    seams.log("sidecar", fmt::format("start server failed game={}: {}", game, error.message));
    return error;
  };
  // The state is written only after a successful spawn, so both failures that go through `failed`
  // leave it without a child.
  auto command = seams.sidecar_command(app, spec.sidecar);
  if (!command) return failed(std::move(command).take_error());
  command->set_env(std::string(node_options_name), std::string(node_options_value));
  if (spec.public_subdir)
    command->set_env(std::string(public_subdir_name), std::string(*spec.public_subdir));
  if (spec.data_subdir)
    command->set_env(std::string(data_subdir_name), std::string(*spec.data_subdir));
  auto spawned = seams.spawn(*command);
  if (!spawned) return failed(std::move(spawned).take_error());

  // Read before the child is moved into the state; the monitor needs this pid to recognise its own
  // child.
  std::uint32_t pid = spawned->child->pid();
  seams.add_to_launcher_job(pid);
  // Game and child are stored before the monitor starts and while the lock is held. Even a child
  // that exits at once is then found by its monitor, whose exit handler waits for this lock;
  // stored later, such an exit would pass for one after a stop.
  state.game = game;
  state.child = std::move(spawned->child);
  note_server_log(app, fmt::format("UBO Server spawned ({})", game));
  emit_server_status(app, game, "running");
  seams.log("sidecar", fmt::format("END start server game={}", game));
  // The task owns its copy of the game and the event stream but refers to the app, which must
  // outlive it.
  app.spawn_blocking([&app, game, events = std::move(spawned->events), pid]() mutable {
    monitor_server_output(app, std::move(game), std::move(events), pid);
  });
  return {};
}

}  // namespace

std::optional<ServerSpec> server_spec_for_game(std::string_view game) {
  const manifest::GameRow* row = manifest::find_game(game);
  if (!row) return std::nullopt;
  // A row without a public folder gives neither folder, whatever its data folder holds.
  if (row->public_folder.empty()) return ServerSpec{row->server, std::nullopt, std::nullopt};
  return ServerSpec{row->server, row->public_folder, row->data_folder};
}

const json::Record<ServerStatus>& json_record(const ServerStatus*) {
  static const auto record = json::Record<ServerStatus>("ServerStatus")
                                 .required("game", &ServerStatus::game)
                                 .required("running", &ServerStatus::running);
  return record;
}

std::optional<HeldServer> take_held_server(ServerProcess& state) {
  if (!state.child) return std::nullopt;
  HeldServer held{std::move(state.game), std::move(state.child)};
  // A moved-from string has an unspecified value, so the name is cleared to keep "no child" and
  // "no game" together.
  state.game.clear();
  return held;
}

Status start_server(platform::App& app, ServerProcess& state, const std::string& game,
                    const ResourcePass&, const ServiceSeams& seams) {
  seams.log("sidecar", fmt::format("BEGIN start server game={}", game));
  // Resolved before the lock, so an unknown identifier neither waits for another start nor stops
  // the running server.
  auto spec = server_spec_for_game(game);
  if (!spec) return fail("unknown game: {}", game);
  // Held through the waits, the owner look-ups and the spawn.
  std::lock_guard lock(state.mutex);
  return start_locked(app, state, game, *spec, seams);
}

void stop_server(platform::App& app, ServerProcess& state) {
  std::lock_guard lock(state.mutex);
  auto held = take_held_server(state);
  if (!held) return;
  note_server_log(app, fmt::format("stopping server ({})", held->game));
  (void)held->child->kill();
  emit_server_status(app, held->game, "stopped");
}

Status restart_server(platform::App& app, ServerProcess& state, const ResourcePass& pass,
                      const ServiceSeams& seams) {
  std::string game;
  {
    // The lock ends with this block because start_server takes the same non-recursive mutex.
    // Another call may start a server in between; start_locked then treats it like any other held
    // server.
    std::lock_guard lock(state.mutex);
    auto held = take_held_server(state);
    if (!held) return Error{"no_server_running"};
    note_server_log(app, fmt::format("restarting server ({})", held->game));
    (void)held->child->kill();
    emit_server_status(app, held->game, "stopped");
    game = std::move(held->game);
  }
  // A port that is still busy after this wait is no error here: start_locked probes it again and
  // may wait once more.
  wait_until_port_free([&] { return probe_local_port(seams.server_port); }, service_port_wait);
  return start_server(app, state, game, pass, seams);
}

ServerStatus server_status(ServerProcess& state) {
  std::lock_guard lock(state.mutex);
  // Without a child the default answer is no game and not running.
  if (!state.child) return {};
  return {state.game, true};
}

void server_boot_timeout(platform::App& app, std::string_view game, const ServiceSeams& seams) {
  if (!server_spec_for_game(game)) return;
  seams.log("sidecar", fmt::format("boot timeout game={}", game));
  note_server_log(app,
                  fmt::format("boot timeout ({}): :{} never answered", game, seams.server_port));
}

bool server_running_for_game(platform::App& app, std::string_view game) {
  ServerProcess* state = app.try_state<ServerProcess>();
  if (!state) return false;
  // A start holds this lock through its waits and its spawn, so a query made meanwhile blocks and
  // answers with the outcome.
  std::lock_guard lock(state->mutex);
  return state->child && state->game == game;
}

}  // namespace ubo::services
