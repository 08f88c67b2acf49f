// The framework's child processes of the shipped services (the "shell" service): a shipped
// executable is looked up by name in the resource folder, given environment variables and
// spawned into the launcher's job with its output piped. Each child comes with one stream
// of events (child_events.h: output pieces of each stream, error texts, its termination)
// and a handle that gives its process id and kills it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process/child_events.h"

namespace ubo::platform {

class App;

// A spawned child of the shell service.
class ShellChild {
 public:
  virtual ~ShellChild() = default;
  virtual std::uint32_t pid() const = 0;
  // Ends the child (SIGKILL). Fails once the child has been reaped.
  virtual Status kill() = 0;
};

// A shipped executable ready to be spawned.
struct SidecarCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Set on top of the launcher's own environment; a later entry wins.
  std::vector<std::pair<std::string, std::string>> env;

  SidecarCommand& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// What the file names of the launcher's own shipped executables end in: ".exe" on Windows,
// nothing on this system. Every other file name (a game's executable) stays as it is.
inline constexpr std::string_view shipped_executable_suffix = "";

// The shipped executable `name` (+ shipped_executable_suffix) in the resource folder, or the
// error text of a failed look-up.
Result<SidecarCommand> sidecar_command(const App& app, std::string_view name);

struct SpawnedChild {
  std::shared_ptr<ChildEventStream> events;
  std::unique_ptr<ShellChild> child;
};

// Spawns the command into the launcher's job (when there is one) with standard input from
// /dev/null and both output streams piped; only descriptors 0, 1 and 2 are passed on.
Result<SpawnedChild> spawn_sidecar(const SidecarCommand& command);

}  // namespace ubo::platform
