// Processes that outlive the launcher: started from an argument vector (never through a
// shell) in a process session of their own, with standard input on /dev/null, standard
// output and error carried into an event stream (child_events.h) that the caller reads, and
// no descriptor other than 0, 1 and 2 passed on. They are not in the launcher's job. A
// waiter thread reaps each one when it ends, so no zombie is left behind while the launcher
// runs on.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process/child_events.h"

namespace ubo::platform {

struct DetachedSpec {
  // A path, made absolute before the working folder changes; the absolute path is also the
  // child's argv[0], so the image name is the file name it was started with.
  std::filesystem::path program;
  std::vector<std::string> args;
  // Set on top of the launcher's own environment; a later entry wins over an earlier one.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::optional<std::filesystem::path> cwd;
};

// A started detached process; the process itself belongs to its waiter thread. The
// caller reads the events to their end: they are kept until read.
struct DetachedChild {
  int pid = -1;
  std::shared_ptr<ChildEventStream> events;
};

// Fails with the system's error text alone when the process cannot be started (the
// program is missing or not executable, the working folder is missing, ...).
Result<DetachedChild> spawn_detached(const DetachedSpec& spec);

// The path the process was started with (its argv[0]), made absolute against its own
// working folder when relative; none when the process is gone or cannot be inspected.
std::optional<std::filesystem::path> started_path_of_pid(int pid);

}  // namespace ubo::platform
