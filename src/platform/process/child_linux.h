// For the platform's own Linux implementations of child processes: what spawn, the job
// and detached processes share.
#pragma once

#include "platform/process/spawn.h"

namespace ubo::platform {

// How a child ended, from the status that waitpid gives.
ExitStatus decode_wait_status(int raw);

}  // namespace ubo::platform
