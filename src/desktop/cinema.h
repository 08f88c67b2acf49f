// The cinema window of a watch-together session: the small borderless always-on-top overlay
// labelled "cinema" that carries the conversation over what is being watched, and the session
// around it. While a session runs the phone window is pinned down and sent behind; for a
// session from the main window's home hub the picked window is brought forward, and for a
// whole-screen source the main window (when it is on that screen) and the cinema window are
// kept out of the capture. A tracker thread remembers the last window of another program that
// had the focus, so that the overlay can hand the focus back. Closing undoes the changes and
// brings back the window the session started from.
//
// Every session value is one atomic value; each decision taken once is a swap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "platform/desktop/desktop.h"
#include "platform/framework/window.h"

namespace ubo::platform {
class App;
}

namespace ubo::desktop {

// What the cinema reaches beyond its own module: the launcher log and the shell's showing of
// the phone window (unminimise, show, size repair, focus).
struct CinemaSteps {
  base::LogWriter log = base::write_launcher_log;
  std::function<void(platform::Window&)> show_phone;
  // Starts the detached tracker thread (platform::start_detached_thread).
  std::function<Status(std::function<void()>)> start_thread;
  CinemaSteps();
};

// The window as it is built on the first open of a run.
platform::WindowSpec cinema_window_spec();

// The lenient source-id reader of the cinema: "window:" with a signed 64-bit number taken
// whole, and "screen:" with its first two comma-separated fields trimmed and read as 32-bit
// numbers (each none when it does not parse).
std::optional<std::int64_t> cinema_window_source(std::string_view source_id);
struct ScreenCorner {
  std::optional<std::int32_t> x, y;
};

Status cinema_open(platform::App& app, bool screen_source, bool home,
                   const std::optional<std::string>& source_id, const CinemaSteps& steps);
void cinema_close(platform::App& app, const CinemaSteps& steps);
void cinema_show_base(platform::App& app, const CinemaSteps& steps);
void cinema_focus_back(platform::App& app, const CinemaSteps& steps);
// The main web view started loading a page: a session from home ends with it.
void close_cinema_after_main_reload(platform::App& app, const CinemaSteps& steps);

// What the session values hold now, for tests and the report of a window's state.
struct CinemaSnapshot {
  bool session_active = false;
  bool session_from_home = false;
  bool main_hidden_from_capture = false;
  bool phone_was_on_top = false;
  platform::WindowHandle focus_back_window = 0;
  bool tracker_running = false;
};
CinemaSnapshot cinema_snapshot();
// Tracker threads alive now.
int cinema_tracker_threads_for_testing();
// Waits until exactly `count` tracker threads are alive, at most `limit`; whether they are.
bool wait_for_cinema_trackers_for_testing(int count, std::chrono::milliseconds limit);
// Foreground samples the trackers have taken in this run (each one look at the foreground
// window, counted once it is done).
std::uint64_t cinema_tracker_samples_for_testing();
// Waits until at least `count` samples have been taken, at most `limit`; whether they have.
bool wait_for_cinema_tracker_samples_for_testing(std::uint64_t count,
                                                 std::chrono::milliseconds limit);
// Puts every session value back to its start (no session, nothing remembered). Only while no
// tracker thread is alive; for tests.
void reset_cinema_for_testing();

}  // namespace ubo::desktop
