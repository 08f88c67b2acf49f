// The framework's child processes of the shipped services (the "shell" service): a shipped
// executable is looked up by name in the resource folder, given environment variables and
// spawned into the launcher's job with its output piped. Each child comes with one stream
// of events (output pieces of each stream, error texts, its termination) and a handle that
// gives its process id and kills it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace ubo::platform {

class App;

struct ChildEvent {
  enum class Kind { stdout_data, stderr_data, error, terminated };
  Kind kind = Kind::stdout_data;
  std::string data;  // the output piece, or the error text
  // terminated: the exit code; none when the child was ended by a signal.
  std::optional<int> exit_code;
};

// The events of one child in the order they happened. The termination comes once the
// child has ended, even while something else keeps its pipes open; output read after it is
// still delivered, and the stream ends when both pipes are at their end and the child was
// reaped. Safe to use from any thread; one reader at a time.
class ChildEventStream {
 public:
  // Blocks until the next event; nullopt once the stream has ended.
  std::optional<ChildEvent> next();
  // The producer's side (and a test's).
  void push(ChildEvent event);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ChildEvent> events_;
  bool closed_ = false;
};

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

// The shipped executable `name` in the resource folder (on this system without ".exe"), or
// the error text of a failed look-up.
Result<SidecarCommand> sidecar_command(const App& app, std::string_view name);

struct SpawnedChild {
  std::shared_ptr<ChildEventStream> events;
  std::unique_ptr<ShellChild> child;
};

// Spawns the command into the launcher's job (when there is one) with standard input from
// /dev/null and both output streams piped; only descriptors 0, 1 and 2 are passed on.
Result<SpawnedChild> spawn_sidecar(const SidecarCommand& command);

}  // namespace ubo::platform
