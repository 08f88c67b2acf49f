// The local ports of the launcher's services and the processes behind them: does anything
// accept a connection on 127.0.0.1 there, which process listens there (from `netstat -ano`)
// and what its image name is (from `tasklist`), and the small process operations that go
// with them: adding a process to the launcher's job, waiting for a port to fall silent,
// ending a process. Nothing here reports an error: a question that cannot be answered gives
// false or none. The console tools are a parameter, so tests give canned output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/console_tools.h"

namespace ubo::services {

// The voice tool's panel.
inline constexpr std::uint16_t voice_panel_port = 9877;
inline constexpr std::uint16_t core_port = 3100;
inline constexpr std::uint16_t server_port = 3000;

inline constexpr std::chrono::milliseconds probe_timeout{300};
inline constexpr std::chrono::milliseconds port_poll_period{100};

// True when a TCP connection to 127.0.0.1:port is accepted within `probe_timeout`; the
// connection is closed at once without sending anything. Every failure answers false.
bool probe_local_port(std::uint16_t port);

// The parsers, on the tools' output bytes (decoded lossily as UTF-8).
// The pid of the first TCP line in state LISTENING whose local address ends in ":PORT";
// none when there is no such line or its pid column is not a number.
std::optional<std::uint32_t> listening_pid_in(std::string_view netstat_output, std::uint16_t port);
// The first field, unquoted, of the first line that begins with a double quote.
std::optional<std::string> image_name_in(std::string_view tasklist_output);

// The process that listens on the local TCP port, from `netstat -ano`.
std::optional<std::uint32_t> find_listening_pid(
    std::uint16_t port, const platform::ConsoleRunner& run = platform::run_console_tool);
// The image name of the process ("ubo-core.exe"), from `tasklist`.
std::optional<std::string> image_name_of_pid(
    std::uint32_t pid, const platform::ConsoleRunner& run = platform::run_console_tool);

// Puts the process into the launcher's job, so that it ends with the launcher; nothing
// when there is no job or no such process.
void add_to_launcher_job(std::uint32_t pid);

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds duration);

// Returns once the probe no longer answers or `limit` has passed, polling every 100 ms.
// The deadline is compared after each probe, so a wait may overrun by one probe.
void wait_until_port_free(const std::function<bool()>& probe, std::chrono::milliseconds limit,
                          const Sleeper& sleep = real_sleep);

// Ends the process; failures are ignored and pid 0 is refused. Does not wait for it.
void kill_pid(std::uint32_t pid);

// Whether the image name is "python.exe" in any letter case: the interpreter of the voice
// package, which keeps that name on every system.
bool is_python_image(std::string_view name);

// How the owner of a port is found and ended, with the real operations as defaults; the
// service supervision and the exit clean-up carry these among their own seams.
struct PortOwnerSeams {
  PortOwnerSeams();
  // The defaults with the console tools run by `run` and processes ended by `kill`.
  PortOwnerSeams(const platform::ConsoleRunner& run, std::function<void(std::uint32_t pid)> kill);

  std::function<std::optional<std::uint32_t>(std::uint16_t port)> find_listening_pid;
  std::function<std::optional<std::string>(std::uint32_t pid)> image_name_of_pid;
  std::function<void(std::uint32_t pid)> kill_pid;
};

// What listens on a local port.
struct PortOwner {
  std::uint32_t pid = 0;
  std::optional<std::string> image;  // none when its image name cannot be found
  bool ended = false;                // end_own_listener ended it
};

// Decides from an image name whether a process is one of the launcher's own.
using IsOurs = std::function<bool(std::string_view image)>;
// The launcher's own services: an image name that begins with `prefix`.
IsOurs image_begins_with(std::string_view prefix);

// Ends what listens on the port when, and only when, its image name is known and `is_ours`
// says it is the launcher's own; `before_end` runs just before it is ended. Another program,
// or an owner whose name cannot be found, keeps running. Answers the owner found (none when
// nothing listens there), which tells whether it was ended. Does not wait for the port.
std::optional<PortOwner> end_own_listener(
    std::uint16_t port, const IsOurs& is_ours, const PortOwnerSeams& seams,
    const std::function<void(const PortOwner&)>& before_end = {});

// Whether something accepts a connection on a local port.
using PortProbe = std::function<bool(std::uint16_t port)>;

// `seams` with its owner lookup asked only of a port that `probe` finds answering: where
// nothing accepts a connection there is no owner to look for, and the netstat run that
// would say so walks every socket and every process of the host.
PortOwnerSeams probing_first(PortOwnerSeams seams, PortProbe probe = probe_local_port);

// Ends what listens on the port when, and only when, its image name is "python.exe" in any
// letter case. With a `probe`, the owner is looked for only when the port answers it.
void kill_python_on_port(std::uint16_t port,
                         const platform::ConsoleRunner& run = platform::run_console_tool,
                         const std::function<void(std::uint32_t)>& kill = kill_pid,
                         const PortProbe& probe = {});

}  // namespace ubo::services
