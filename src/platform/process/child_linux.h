// For the platform's own Linux implementations of child processes: what spawn, the job
// and detached processes share.
#pragma once

#include <sys/types.h>

#include <functional>

#include "platform/process/job.h"
#include "platform/process/spawn.h"

namespace ubo::platform {

// Moves a descriptor to 3 or above, so that setting up 0, 1 and 2 cannot overwrite it.
// Async-signal-safe.
int lift_fd(int fd);

// Runs `fork` on the job's spawner thread and gives what it gave, with the errno after it
// in `error`. That thread never ends, so PR_SET_PDEATHSIG of the children it forks fires
// only when the launcher process ends.
pid_t fork_on_spawner(LauncherJob& job, const std::function<pid_t()>& fork, int& error);

// How a child ended, from the status that waitpid gives.
ExitStatus decode_wait_status(int raw);

}  // namespace ubo::platform
