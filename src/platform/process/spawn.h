// Child processes: started from an argument vector (never through a shell) with standard
// input on /dev/null, standard output and error on pipes, and no descriptor other than 0, 1
// and 2 passed on, into the launcher's job (job.h) when asked; and process ends and
// liveness by pid.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace ubo::platform {

struct SpawnSpec {
  // A path, or a bare name looked up in the launcher's PATH. Also the child's argv[0].
  std::filesystem::path program;
  std::vector<std::string> args;
  // Set on top of the launcher's own environment; a later entry wins over an earlier one.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::optional<std::filesystem::path> cwd;
  // Start the child into the launcher's job (sidecar_job(), job.h), when there is one.
  bool in_job = false;
  // Pipes for standard output and error; otherwise both go to /dev/null.
  bool pipe_output = true;
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
};

// A started child. Not copyable; kill() may be called from another thread while one thread
// waits or reads. Dropping a Child closes its pipes but neither kills nor reaps the process.
class Child {
 public:
  Child(int pid, int stdout_fd, int stderr_fd);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;

  // Read ends of the output pipes (CLOEXEC, blocking), or -1 when output is not piped or the
  // descriptor was taken.
  int stdout_fd() const;
  int stderr_fd() const;
  // Hands the descriptor over to the caller, who then closes it.
  int take_stdout_fd();
  int take_stderr_fd();

  // Blocks until some output arrives; nullopt at the end of the stream (or on a read error).
  std::optional<std::string> read_stdout_chunk();
  std::optional<std::string> read_stderr_chunk();
  // Reads both streams to their end, whatever is still there of them.
  std::pair<std::string, std::string> read_all_output();

  // SIGKILL; does nothing once the child has been reaped (its pid may belong to another).
  Status kill();
  // The exit status once the child has ended (and reaps it), nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  Result<ExitStatus> wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Result<Child> spawn_process(const SpawnSpec& spec);

class ChildEventStream;

// A started child whose output and end arrive as events (child_events.h). The child's
// pipes belong to the stream's threads and so does its reaping: use the child for pid()
// and kill(), and try_wait() to ask whether it has ended.
struct WatchedChild {
  std::shared_ptr<Child> child;
  std::shared_ptr<ChildEventStream> events;
};

// Spawns as spawn_process does, always with piped output, and starts the threads that
// carry both pipes and the child's end into the stream.
Result<WatchedChild> spawn_watched(SpawnSpec spec);

// SIGKILL to a process; pids of 0 and below (process groups, everything) are refused.
Status kill_pid(int pid);
// True while the process exists and is not a zombie.
bool pid_alive_for_testing(int pid);

}  // namespace ubo::platform
