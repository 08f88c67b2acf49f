// Processes that outlive the launcher: started from an argument vector (never through a
// shell) in a process session of their own, with standard input on /dev/null, standard
// output and error carried into an event stream (child_events.h) that the caller reads, or
// on /dev/null too, and no descriptor other than 0, 1 and 2 passed on. They are not in the
// launcher's job. A waiter thread reaps each one when it ends, so no zombie is left behind
// while the launcher runs on, and can hand the caller how it ended. A child may start on a
// chosen set of processors.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process/affinity.h"
#include "platform/process/child_events.h"
#include "platform/process/spawn.h"

namespace ubo::platform {

struct DetachedSpec {
  // A path, made absolute before the working folder changes; the absolute path is also the
  // child's argv[0], so the image name is the file name it was started with.
  std::filesystem::path program;
  std::vector<std::string> args;
  // Set on top of the launcher's own environment; a later entry wins over an earlier one.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::optional<std::filesystem::path> cwd;
  // Standard output and error on /dev/null as well; the child then has no event stream.
  bool null_output = false;
  // The processors the child may run on from its first instruction, so that every thread its
  // program starts has them too; none: those of the calling thread.
  std::optional<CpuSet> affinity;
  // Called once, on the waiter thread, when the process has ended and before it is reaped:
  // until it returns, the pid names this process and no later one.
  std::function<void(const ExitStatus&)> on_exit;
};

// A started detached process; the process itself belongs to its waiter thread. The
// caller reads the events to their end: they are kept until read.
struct DetachedChild {
  int pid = -1;
  // Null with null_output.
  std::shared_ptr<ChildEventStream> events;
  // The affinity asked for could not be given (the system's text); the child was started
  // on the processors of the calling thread.
  std::optional<std::string> affinity_error;
};

// Fails with the system's error text alone when the process cannot be started (the
// program is missing or not executable, the working folder is missing, ...).
Result<DetachedChild> spawn_detached(const DetachedSpec& spec);

// How a child started here has ended, asked without waiting and without reaping it; none
// while it runs. Only meaningful while its on_exit has not returned (the pid is still the
// child's then), e.g. under a lock that on_exit takes too.
std::optional<ExitStatus> ended_child_status(int pid);

// The path the process was started with (its argv[0]), made absolute against its own
// working folder when relative; none when the process is gone or cannot be inspected.
std::optional<std::filesystem::path> started_path_of_pid(int pid);

}  // namespace ubo::platform
