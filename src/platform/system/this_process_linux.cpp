#include "platform/system/this_process.h"

#include <unistd.h>

namespace ubo::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void exit_immediately(int code) { ::_exit(code); }

}  // namespace ubo::platform
