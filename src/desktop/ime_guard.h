// The input-method guard of Don't Starve Together: while the page says "play", a guard thread
// looks at the foreground window every 250 ms and, when it is the game's, keeps the game's
// input method closed and alphanumeric; the player's own input-method state, saved when the
// guard first took the window over, is given back when the player types ("typing"), when the
// game leaves the foreground, when the guard is switched off ("none") and at exit.
//
// All state is process-wide and in memory: the request (want, wake, thread flag) under one
// lock with a condition, the held input-method window under a second and the counters under a
// third, always taken in that order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/desktop/desktop.h"

namespace ubo::desktop {

enum class ImeWant { none, play, typing };

// "play" and "typing" exactly; every other text is none.
ImeWant ime_want_from_text(std::string_view text);
std::string_view ime_want_text(ImeWant want);

struct ImeGuardSnapshot {
  std::string want;
  bool holding = false;
  bool game_seen = false;
  std::uint32_t switches = 0;
  std::optional<std::uint64_t> last_switch_ms;
  std::uint64_t last_open = 0;
  std::uint64_t last_conv = 0;
  std::uint32_t no_ime_window = 0;
  std::uint32_t unanswered = 0;
  bool operator==(const ImeGuardSnapshot&) const = default;
};
const json::Record<ImeGuardSnapshot>& json_record(const ImeGuardSnapshot*);

// The image file names by which the game is recognised (its row's images in
// manifest/games.h, ASCII case ignored).
bool is_dont_starve_image(std::string_view image_path);

// Records the request, logs "guard on" / "guard off" when it switches between off and on,
// wakes the guard thread and starts it when none runs. The desktop is the one the guard acts
// on from then on.
void set_ime_guard(platform::Desktop& desktop, ImeWant want);
// The exit hook: switches the guard off and gives back what is held, without waiting for the
// thread (which ends by itself at its next pass, touching no desktop). Writes no line.
void stop_ime_guard();
ImeGuardSnapshot ime_guard_snapshot();

// What the guard reaches beyond its own module; the real ones unless a test sets others.
struct ImeGuardHooks {
  base::LogWriter log = base::write_launcher_log;
  // Starts the detached guard thread (platform::start_detached_thread).
  std::function<Status(std::function<void()>)> start_thread;
  ImeGuardHooks();
};
void set_ime_guard_hooks_for_testing(ImeGuardHooks hooks);

// For tests: guard passes completed so far, a wait for a count, the guard threads alive and
// a wait for their number; and a reset of every value to its start (only with no thread).
std::uint64_t ime_guard_passes_for_testing();
bool wait_for_ime_guard_passes_for_testing(std::uint64_t count, std::chrono::milliseconds limit);
int ime_guard_threads_for_testing();
bool wait_for_ime_guard_threads_for_testing(int count, std::chrono::milliseconds limit);
void reset_ime_guard_for_testing();

}  // namespace ubo::desktop
