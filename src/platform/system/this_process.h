// The launcher's own process: its id, when it began, and its end at once.
#pragma once

#include <chrono>
#include <cstdint>

namespace ubo::platform {

std::uint32_t current_process_id();

// When the process began (read as its statics are set up), by the clock that stamps the
// modification times of files: nothing the process writes is stamped earlier, so a file
// stamped earlier is an earlier process's. The same answer on every call.
std::chrono::system_clock::time_point process_start_time();

// Ends the process at once with `code`: no exit handlers or static destructors run, no
// stream is flushed (callers flush what they need first) and other threads are not waited
// for.
[[noreturn]] void exit_immediately(int code);

}  // namespace ubo::platform
