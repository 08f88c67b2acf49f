#include "platform/system/this_process.h"

#include <time.h>
#include <unistd.h>

#include "base/time.h"

namespace ubo::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// The coarse clock is the one the kernel stamps files with; a finer reading taken at the
// same moment can lie ahead of the stamp of a file written just after it.
std::chrono::system_clock::time_point file_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return base::unix_time_point(now.tv_sec, now.tv_nsec);
}

}  // namespace

std::chrono::system_clock::time_point process_start_time() {
  static const auto started = file_clock_now();
  return started;
}

namespace {

// Read while the statics are set up, before anything of the program runs.
[[maybe_unused]] const auto read_at_start = process_start_time();

}  // namespace

void exit_immediately(int code) { ::_exit(code); }

}  // namespace ubo::platform
