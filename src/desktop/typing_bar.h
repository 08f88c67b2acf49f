// The Sims 3 typing bar: a small transparent window ("sims3-typing") laid over the text box
// that the companion's mod draws in the game, so that the player types into the launcher.
//
// The geometry: the rectangle of the mod's box in the game's interface units (BoxRect, read
// from the pages in object or array form), whether it can be used, its debug text, where the
// bar goes over the game's client area, and when the game runs in full screen.
//
// The watcher: the main page hands over the box's rectangle (or none) with sims3_typing_rect;
// a watcher thread then looks at the foreground window every 100 ms while there is something
// to watch, places and shows the bar over The Sims 3 and hides it whenever the game is not in
// front, is minimised or runs in full screen. With no rectangle and the bar hidden it waits
// until the next hand-over. The thread is started on the first hand-over and joined by the
// exit hook stop_typing_bar_watcher.
//
// Process-wide state: the hand-over (rectangle, application, bar window, thread) under one
// lock with its wake-up condition; the game window last seen in front under a second lock,
// never held with the first; whether the bar is shown as an atomic flag.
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
#include "platform/framework/window.h"
#include "platform/system/threads.h"

namespace ubo::platform {
class App;
}

namespace ubo::desktop {

struct BoxRect {
  double x = 0, y = 0, w = 0, h = 0, ui_w = 0, ui_h = 0;
  bool operator==(const BoxRect&) const = default;
};
// Object keys "x", "y", "w", "h", "uiW", "uiH", all required; or an array of the six.
const json::Record<BoxRect>& json_record(const BoxRect*);

// w, h, ui_w and ui_h strictly greater than zero (not-a-number fails).
bool box_rect_usable(const BoxRect& rect);
// "BoxRect { x: 765.0, y: 1000.0, w: 0.0, h: 44.0, ui_w: 1920.0, ui_h: 1080.0 }".
std::string box_rect_debug_text(const BoxRect& rect);

// Rounds to the nearest integer, halves away from zero, saturating at the 32-bit limits;
// not-a-number gives 0.
std::int32_t round_to_i32(double v);

struct BarPlacement {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const BarPlacement&) const = default;
};
// The bar over the box: the client area's origin (screen pixels) plus the box scaled by
// client size / interface size; the sums made in 64 bits and held to the 32-bit range; width
// and height at least 1.
BarPlacement place_typing_bar(std::int32_t origin_x, std::int32_t origin_y,
                              std::int64_t client_width, std::int64_t client_height,
                              const BoxRect& rect);

using platform::ws_border;
using platform::ws_caption;
using platform::ws_dlgframe;

struct ScreenEdges {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};
// Full screen: the style lacks part of WS_CAPTION, the monitor is known, and the client area
// (origin to far corner) covers the monitor's whole rectangle.
bool game_is_fullscreen(std::uint32_t style, const std::optional<ScreenEdges>& monitor,
                        const ScreenEdges& client);

// One of The Sims 3's images (manifest/games.h) as the image's file name, ASCII case ignored.
bool is_sims3_game_image(std::string_view image_path);

// --- the bar window and its watcher

inline constexpr std::string_view typing_bar_label = "sims3-typing";

// The bar window as it is built: "typing-bar.html", 390 x 44, hidden, transparent, without
// decorations or shadow, always on top, unfocused, not in the task bar, not resizable.
platform::WindowSpec typing_bar_window_spec();

// What the typing bar reaches beyond its own module; the real ones unless a test sets others.
struct TypingBarHooks {
  base::LogWriter log = base::write_launcher_log;
  // Starts the watcher thread (platform::start_thread_with_stack); stop_typing_bar_watcher
  // joins it.
  std::function<Result<platform::StackThread>(std::function<void()>)> start_thread;
  TypingBarHooks();
};
void set_typing_bar_hooks(TypingBarHooks hooks);

// The window labelled "sims3-typing" (built on first need; one build at a time) and its
// native handle. Logs "bar window created" or "bar build failed: {}".
Result<platform::WindowHandle> create_typing_bar_window(platform::App& app);

// The hand-over: the rectangle becomes the watcher's (none: no box to cover), a given bar
// window replaces the one it had, the first application given stays; the watcher wakes, and
// is started when none was. Once stop_typing_bar_watcher ran no thread is started again.
void start_typing_bar_watcher(platform::App& app, const std::optional<BoxRect>& rect,
                              std::optional<platform::WindowHandle> bar_window);
// The exit hook: tells the watcher to end and waits for its thread.
void stop_typing_bar_watcher();

// The commands. sims3_typing_rect: none hands over no rectangle; an unusable rectangle fails
// with "unusable rect {}" and changes nothing; otherwise the bar window is found or built and
// handed over with the rectangle. sims3_typing_done gives the keyboard back to the game window
// last seen in front, when it is still a window. sims3_typing_shown: whether the bar is shown.
Status sims3_typing_rect(platform::App& app, const std::optional<BoxRect>& rect);
void sims3_typing_done();
bool sims3_typing_shown();

// One watcher's decisions, pass by pass, with the watcher's own memory (shown or not, the
// process examined last and its verdict, the last placement applied, the once-only lines).
// A pass finds The Sims 3 in front, places and shows the bar over the box or hides it, and
// tells the bar page ("typing-bar-shown") when the bar comes or goes.
class TypingBarWatch {
 public:
  explicit TypingBarWatch(base::LogWriter log);
  void pass(platform::App& app, const std::optional<BoxRect>& rect,
            std::optional<platform::WindowHandle> bar_window);
  bool shown() const { return shown_; }

 private:
  std::optional<platform::WindowHandle> target(platform::Desktop& desktop,
                                               platform::WindowHandle bar_window);
  void hide(platform::App& app, platform::WindowHandle bar_window);
  void tell_page(platform::App& app, bool shown);

  base::LogWriter log_;
  bool shown_ = false;
  std::uint32_t last_pid_ = 0;
  bool last_pid_is_game_ = false;
  std::optional<BarPlacement> last_placement_;
  bool fullscreen_logged_ = false;
  bool shown_logged_ = false;
};

// For tests: watcher passes completed so far and a wait for a count; a wait until the
// watcher waits without a time limit; whether a watcher thread runs now; a reset of every
// value to its start (joins a running watcher first).
std::uint64_t typing_bar_passes_for_testing();
bool wait_for_typing_bar_passes_for_testing(std::uint64_t count, std::chrono::milliseconds limit);
bool wait_for_typing_bar_idle_for_testing(std::chrono::milliseconds limit);
bool typing_bar_watcher_running_for_testing();
void reset_typing_bar_for_testing();

}  // namespace ubo::desktop
