// For the platform's own Linux implementations of child processes (spawn_linux.cpp,
// detached_linux.cpp): the two threads that carry a child's output pipes and its end into a
// ChildEventStream. A waiter waits for the child's end apart from its pipes, so that a
// grandchild that keeps them open cannot hold the termination back; a pump reads both pipes
// and, at the waiter's signal, first takes what the child wrote before it ended, then
// reports the termination, then goes on until both pipes end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "platform/process/child_events.h"
#include "platform/process/spawn.h"

namespace ubo::platform {

// Blocks until the child has ended and reaps it.
using ChildWaiter = std::function<Result<ExitStatus>()>;

struct OutputWatch {
  // The stream, once both threads run; null when the watch could not be set up.
  std::shared_ptr<ChildEventStream> events;
  // Why the set-up failed (an errno value). The pipes are closed then.
  int error = 0;
  // On a failed set-up: whether the waiter runs all the same, and so reaps the child.
  bool waiter_started = false;
};

// Takes over the read ends `out` and `err` of the child `pid`.
OutputWatch watch_child_output(std::uint32_t pid, int out, int err, ChildWaiter wait);

}  // namespace ubo::platform
