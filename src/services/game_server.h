// The game servers: one shipped server executable at a time, chosen by the game
// identifier, listening on 127.0.0.1:3000. Starting one (stopping another game's server
// first, clearing an orphan of an earlier run), stopping, restarting, which game's server
// is held, the pages' report that a server never answered, and the query the pack apply
// uses to defer a game's pack while its server runs.
//
// Every operation runs on the calling thread under the `ServerProcess` lock (never together
// with the core's); the child's output is carried by a monitor task (output_monitors.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/framework/app.h"
#include "services/core_service.h"
#include "services/service_state.h"

namespace ubo::services {

inline constexpr std::string_view public_subdir_name = "TAMSEL_PUBLIC_SUBDIR";
inline constexpr std::string_view data_subdir_name = "TAMSEL_DATA_SUBDIR";

// What a game's server is started with, from the game's row of the table of games
// (manifest/games.h): the folders are told to a server that has a public folder.
struct ServerSpec {
  std::string_view sidecar;  // the shipped executable's name
  std::optional<std::string_view> public_subdir;
  std::optional<std::string_view> data_subdir;
};

// The row of the game identifier (exact, case-sensitive), none for any other identifier.
std::optional<ServerSpec> server_spec_for_game(std::string_view game);

// The answer of server_status: {"game": identifier or null, "running": bool}.
struct ServerStatus {
  std::optional<std::string> game;
  bool running = false;
};
const json::Record<ServerStatus>& json_record(const ServerStatus*);

// Fails with "unknown game: {}", "port_occupied|{image} (PID {pid})", "port_occupied", or
// the shell service's text when the executable cannot be found or spawned. The server runs
// from the resource folder: the caller holds a pass of its door.
Status start_server(platform::App& app, ServerProcess& state, const std::string& game,
                    const ResourcePass& pass, const ServiceSeams& seams = real_service_seams());
void stop_server(platform::App& app, ServerProcess& state);
// Fails with "no_server_running" when none is held, else as start_server for its game.
Status restart_server(platform::App& app, ServerProcess& state, const ResourcePass& pass,
                      const ServiceSeams& seams = real_service_seams());
ServerStatus server_status(ServerProcess& state);
void server_boot_timeout(platform::App& app, std::string_view game,
                         const ServiceSeams& seams = real_service_seams());
// Whether the held server is the one of this game (exact comparison).
bool server_running_for_game(platform::App& app, std::string_view game);

// Takes the held server out of the state; the caller holds its lock.
struct HeldServer {
  std::string game;
  std::unique_ptr<platform::ShellChild> child;
};
std::optional<HeldServer> take_held_server(ServerProcess& state);

}  // namespace ubo::services
