// The launcher's own process: its id, and its end at once.
#pragma once

#include <cstdint>

namespace ubo::platform {

std::uint32_t current_process_id();

// Ends the process at once with `code`: no exit handlers or static destructors run, no
// stream is flushed (callers flush what they need first) and other threads are not waited
// for.
[[noreturn]] void exit_immediately(int code);

}  // namespace ubo::platform
