// The requests from outside to end the launcher (here SIGINT and SIGTERM: Ctrl+C and a
// polite end). They are held back from every thread and taken by one thread of their own,
// so that no handler ever runs inside other code.
#pragma once

#include <functional>

namespace ubo::platform {

// Holds the exit requests back from the calling thread and every thread it starts later.
// Called first thing in the process, before any other thread exists.
void hold_exit_signals();

// Starts the thread that takes the held exit requests; `on_signal` runs on it once for
// each. Throws std::system_error when the thread cannot be started.
void on_exit_signal(std::function<void()> on_signal);

}  // namespace ubo::platform
