/*
 * Maps the game's text box onto screen pixels and keeps the bar window over it from a background
 * thread. A page's rectangle goes through sims3_typing_rect, which checks it, gets the window and
 * stores both in typing_bar_shared; the watcher copies them under typing_bar_lock and lets
 * TypingBarWatch::pass decide between placing and hiding. The game window found on the way is
 * remembered separately, so that sims3_typing_done can return the focus to it. A stop is final
 * until reset_typing_bar_for_testing: later hand-overs are stored but start no thread.
 */
#include "desktop/typing_bar.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

#include "desktop/game_frame.h"
#include "platform/framework/app.h"

namespace ubo::desktop {

// The unnamed pointer parameter is not used and only selects the overload by type. The record is
// built once, on the first call.
const json::Record<BoxRect>& json_record(const BoxRect*) {
  static const auto r = [] {
    json::Record<BoxRect> r("BoxRect");
    r.required("x", &BoxRect::x)
        .required("y", &BoxRect::y)
        .required("w", &BoxRect::w)
        .required("h", &BoxRect::h)
        .required("uiW", &BoxRect::ui_w)
        .required("uiH", &BoxRect::ui_h);
    return r;
  }();
  return r;
}

// x and y are not checked, so a box may begin left of or above the client area. Positive ui_w and
// ui_h keep the divisions in place_typing_bar defined.
bool box_rect_usable(const BoxRect& r) { return r.w > 0 && r.h > 0 && r.ui_w > 0 && r.ui_h > 0; }

std::string box_rect_debug_text(const BoxRect& r) {
  return fmt::format("BoxRect {{ x: {}, y: {}, w: {}, h: {}, ui_w: {}, ui_h: {} }}",
                     json::format_double(r.x), json::format_double(r.y), json::format_double(r.w),
                     json::format_double(r.h), json::format_double(r.ui_w),
                     json::format_double(r.ui_h));
}

// The limits are compared before the cast because converting an out-of-range double to an integer
// is undefined. For example, 2.5 gives 3, -2.5 gives -3, and 1e12 or infinity gives 2147483647.
std::int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double rounded = std::round(v);  // halves away from zero, exact for every double
  if (rounded <= double{std::numeric_limits<std::int32_t>::min()})
    return std::numeric_limits<std::int32_t>::min();
  if (rounded >= double{std::numeric_limits<std::int32_t>::max()})
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

namespace {

// The parameters are 64-bit so that two 32-bit values cannot overflow in the addition: 2147483647
// + 10 stays at 2147483647 instead of wrapping round to a negative position.
std::int32_t held_sum(std::int64_t a, std::int64_t b) {
  std::int64_t s = a + b;
  if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(s);
}

}  // namespace

// Needs a rectangle that passed box_rect_usable, since ui_w and ui_h are divisors. With an origin
// of 100,0, a client area of 2560 x 1440 and an interface of 1920 x 1080, both factors are 4/3: x
// 765 becomes 1020 and left 1120, y 1000 becomes top 1333, and h 44 becomes 59.
BarPlacement place_typing_bar(std::int32_t origin_x, std::int32_t origin_y,
                              std::int64_t client_width, std::int64_t client_height,
                              const BoxRect& r) {
  const double fx = static_cast<double>(client_width) / r.ui_w;
  const double fy = static_cast<double>(client_height) / r.ui_h;
  BarPlacement p;
  p.left = held_sum(origin_x, round_to_i32(r.x * fx));
  p.top = held_sum(origin_y, round_to_i32(r.y * fy));
  p.width = std::max<std::int32_t>(1, round_to_i32(r.w * fx));
  p.height = std::max<std::int32_t>(1, round_to_i32(r.h * fy));
  return p;
}

bool game_is_fullscreen(std::uint32_t style, const std::optional<ScreenEdges>& monitor,
                        const ScreenEdges& client) {
  // WS_CAPTION is two bits, so the whole mask is compared: a window with only one of them counts
  // as having no caption. An unknown monitor gives false, which leaves the bar allowed.
  if ((style & ws_caption) == ws_caption || !monitor) return false;
  // A client area larger than the monitor also counts. On a monitor of 0,0 to 1920,1080 a client
  // area that ends at 1919 does not.
  return client.left <= monitor->left && client.top <= monitor->top &&
         client.right >= monitor->right && client.bottom >= monitor->bottom;
}

bool is_sims3_game_image(std::string_view path) {
  return is_game_image(manifest::game::sims3, path);
}

}  // namespace ubo::desktop

// --- the bar window and its watcher

namespace ubo::desktop {

namespace {

constexpr std::string_view tag = "typing";
// The pause between two passes while there is a rectangle or a shown bar; a hand-over or a stop
// cuts it short.
constexpr auto pass_wait = std::chrono::milliseconds(100);
constexpr std::size_t watcher_stack_bytes = 1 << 20;

struct TypingBarShared {
  std::optional<BoxRect> rect;
  // Borrowed, not owned: the application must outlive the watcher, which uses it in each pass.
  platform::App* app = nullptr;
  std::optional<platform::WindowHandle> bar_window;
  // Decides under typing_bar_lock whether a thread must be started. It stays true after a stop,
  // unlike watcher_running, which the thread clears when it ends.
  bool watcher_started = false;
  bool stopping = false;
  // Counts hand-overs, so that a watcher between two waits still sees the one it missed.
  std::uint64_t handovers = 0;
  std::unique_ptr<platform::StackThread> thread;
};

// Where the game window last seen in front is, and on which desktop.
struct GameWindowMemory {
  platform::WindowHandle handle = 0;
  platform::Desktop* desktop = nullptr;
};

// Because these objects outlive static destruction, a thread still running at process exit can go
// on using them.
std::mutex& typing_bar_lock = *new std::mutex;                              // never destroyed
std::condition_variable& typing_bar_wakeup = *new std::condition_variable;  // never destroyed
TypingBarShared typing_bar_shared;  // guarded by typing_bar_lock

std::mutex& last_game_lock = *new std::mutex;  // never destroyed
GameWindowMemory last_game_window;             // guarded by last_game_lock

// Written by the watcher and read by sims3_typing_shown on other threads, so that a query needs no
// lock.
std::atomic<bool> bar_shown{false};
std::atomic<bool> watcher_running{false};
std::atomic<bool> watcher_idle{false};  // in the wait without a time limit

// Separate from typing_bar_lock, so that the watcher is not held up while a window is being built.
std::mutex typing_bar_build_lock;

std::mutex hooks_lock;
TypingBarHooks hooks;  // guarded by hooks_lock

std::mutex& progress_lock = *new std::mutex;                               // never destroyed
std::condition_variable& progress_changed = *new std::condition_variable;  // never destroyed
std::uint64_t passes = 0;  // guarded by progress_lock

// Returns a copy, so that the hooks are called without holding hooks_lock.
TypingBarHooks current_hooks() {
  std::lock_guard lock(hooks_lock);
  return hooks;
}

// Notified under the lock: once a waiter sees the change, the notifying thread no longer
// touches the condition.
void note_idle(bool idle) {
  // The store may come before the lock: a waiter tests the flag while holding progress_lock, so
  // the notification cannot fall between its test and its sleep. The watcher calls this with
  // typing_bar_lock held, so the order is typing_bar_lock first, then progress_lock; taking them
  // the other way round could deadlock.
  watcher_idle.store(idle);
  std::lock_guard lock(progress_lock);
  progress_changed.notify_all();
}

// The desktop is kept beside the handle because sims3_typing_done gets no application to ask for
// it.
void remember_game_window(platform::Desktop& desktop, platform::WindowHandle handle) {
  std::lock_guard lock(last_game_lock);
  last_game_window = GameWindowMemory{handle, &desktop};
}

std::optional<platform::WindowHandle> remembered_game_window() {
  std::lock_guard lock(last_game_lock);
  if (last_game_window.handle == 0) return std::nullopt;
  return last_game_window.handle;
}

// Runs until stop_typing_bar_watcher; watcher_running was set by its starter.
void typing_bar_watcher(TypingBarHooks h, std::uint64_t handovers_seen) {
  TypingBarWatch watch(h.log);
  for (;;) {
    std::optional<BoxRect> rect;
    std::optional<platform::WindowHandle> bar_window;
    platform::App* app = nullptr;
    {
      std::unique_lock lock(typing_bar_lock);
      // Comparing counts instead of relying on the notification covers spurious wake-ups and
      // hand-overs made during a pass. Several hand-overs in that time lead to one pass with the
      // newest values.
      auto woken = [&] {
        return typing_bar_shared.stopping || typing_bar_shared.handovers != handovers_seen;
      };
      // A bar still on screen keeps the timed wait even without a rectangle, because a further
      // pass has to hide it. Only after that may the thread sleep without a limit.
      if (!typing_bar_shared.rect && !watch.shown()) {
        note_idle(true);
        typing_bar_wakeup.wait(lock, woken);
        note_idle(false);
      } else
        typing_bar_wakeup.wait_for(lock, pass_wait, woken);
      if (typing_bar_shared.stopping) break;
      handovers_seen = typing_bar_shared.handovers;
      rect = typing_bar_shared.rect;
      bar_window = typing_bar_shared.bar_window;
      app = typing_bar_shared.app;
    }
    // Runs on the copies with typing_bar_lock released, so that window calls do not block a page
    // handing over a rectangle.
    if (app) watch.pass(*app, rect, bar_window);
    std::lock_guard lock(progress_lock);
    ++passes;
    progress_changed.notify_all();
  }
  watcher_running.store(false);
}

}  // namespace

TypingBarHooks::TypingBarHooks()
    : start_thread([](std::function<void()> body) {
        return platform::start_thread_with_stack(watcher_stack_bytes, std::move(body));
      }) {}

void set_typing_bar_hooks(TypingBarHooks h) {
  std::lock_guard lock(hooks_lock);
  hooks = std::move(h);
}

platform::WindowSpec typing_bar_window_spec() {
  platform::WindowSpec spec;
  spec.label = std::string(typing_bar_label);
  spec.url = "typing-bar.html";
  spec.title = "UBO";
  // Only the size at creation; TypingBarWatch::pass replaces it with the computed placement.
  spec.width = 390;
  spec.height = 44;
  spec.resizable = false;
  spec.visible = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.focus = false;
  spec.shadow = false;
  spec.skip_taskbar = true;
  return spec;
}

Result<platform::WindowHandle> create_typing_bar_window(platform::App& app) {
  const TypingBarHooks h = current_hooks();
  // Held over both the lookup and the build, so that two simultaneous callers cannot both find no
  // window and build one each.
  std::lock_guard lock(typing_bar_build_lock);
  std::shared_ptr<platform::Window> window = app.window(typing_bar_label);
  if (!window) {
    auto built = app.build_window(typing_bar_window_spec());
    if (!built) {
      h.log(tag, fmt::format("bar build failed: {}", built.error()));
      return Error{built.error()};
    }
    h.log(tag, "bar window created");
    window = *built;
  }
  return window->native_handle();
}

void start_typing_bar_watcher(platform::App& app, const std::optional<BoxRect>& rect,
                              std::optional<platform::WindowHandle> bar_window) {
  const TypingBarHooks h = current_hooks();
  std::optional<std::string> not_started;
  {
    std::lock_guard lock(typing_bar_lock);
    typing_bar_shared.rect = rect;
    // An absent window keeps the earlier one. Clearing the rectangle passes none, and the watcher
    // still needs the handle to hide the bar.
    if (bar_window) typing_bar_shared.bar_window = bar_window;
    if (!typing_bar_shared.app) typing_bar_shared.app = &app;
    ++typing_bar_shared.handovers;
    typing_bar_wakeup.notify_all();
    if (typing_bar_shared.watcher_started || typing_bar_shared.stopping) return;
    typing_bar_shared.watcher_started = true;
    watcher_running.store(true);
    auto started =
        h.start_thread([h, seen = typing_bar_shared.handovers] { typing_bar_watcher(h, seen); });
    if (started) {
      // Stored before the lock is released, so that a stop coming right after finds the thread to
      // join.
      typing_bar_shared.thread = std::make_unique<platform::StackThread>(std::move(*started));
    } else {
      // No watcher: the flag goes back under the lock, so that the next hand-over tries again.
      typing_bar_shared.watcher_started = false;
      watcher_running.store(false);
      not_started = started.error();
    }
  }
  if (not_started) h.log(tag, fmt::format("watcher not started: {}", *not_started));
}

// The thread is moved out and joined after the lock is released, since the watcher needs that lock
// to see stopping; joining inside would deadlock. A second call finds no thread and returns at
// once.
void stop_typing_bar_watcher() {
  std::unique_ptr<platform::StackThread> thread;
  {
    std::lock_guard lock(typing_bar_lock);
    typing_bar_shared.stopping = true;
    typing_bar_wakeup.notify_all();
    thread = std::move(typing_bar_shared.thread);
  }
  if (thread) thread->join();
}

Status sims3_typing_rect(platform::App& app, const std::optional<BoxRect>& rect) {
  if (!rect) {
    start_typing_bar_watcher(app, std::nullopt, std::nullopt);
    return {};
  }
  // Checked before the window is built, so that a bad rectangle leaves neither a new window nor a
  // changed hand-over.
  if (!box_rect_usable(*rect)) return fail("unusable rect {}", box_rect_debug_text(*rect));
  UBO_ASSIGN_OR_RETURN(auto handle, create_typing_bar_window(app));
  start_typing_bar_watcher(app, rect, handle);
  return {};
}

void sims3_typing_done() {
  GameWindowMemory game;
  {
    std::lock_guard lock(last_game_lock);
    game = last_game_window;
  }
  // The remembered handle may be stale, as the game can have closed since the watcher last saw it.
  if (game.handle == 0 || !game.desktop || !game.desktop->is_window(game.handle)) return;
  if (!game.desktop->set_foreground(game.handle))
    current_hooks().log(tag, "could not hand focus back to the game");
}

bool sims3_typing_shown() { return bar_shown.load(std::memory_order_relaxed); }

TypingBarWatch::TypingBarWatch(base::LogWriter log) : log_(std::move(log)) {}

// Finds the game window to cover, or none. It goes from the foreground window to its root and its
// process, and remembers the window when that process is the game.
std::optional<platform::WindowHandle> TypingBarWatch::target(platform::Desktop& desktop,
                                                             platform::WindowHandle bar_window) {
  platform::WindowHandle fg = desktop.foreground();
  if (fg == 0) return std::nullopt;
  platform::WindowHandle root = desktop.root_window(fg);
  if (root == 0) root = fg;
  // The player typing into the bar: the bar stays over the game it was shown over.
  if (root == bar_window) return remembered_game_window();
  std::uint32_t pid = desktop.window_process_id(root);
  if (pid == 0) return std::nullopt;
  // The image is looked up only when the process in front changes, not ten times a second. The
  // initial 0 never matches, since a process id of 0 has already returned.
  if (pid != last_pid_) {
    last_pid_ = pid;
    auto image = desktop.process_image(pid);
    last_pid_is_game_ = image && is_sims3_game_image(*image);
  }
  if (!last_pid_is_game_) return std::nullopt;
  remember_game_window(desktop, root);
  return root;
}

void TypingBarWatch::pass(platform::App& app, const std::optional<BoxRect>& rect,
                          std::optional<platform::WindowHandle> bar_window) {
  if (!bar_window) return;
  const platform::WindowHandle bar = *bar_window;
  if (!rect) return hide(app, bar);
  platform::Desktop& desktop = app.desktop();
  auto game = target(desktop, bar);
  // The remembered game window may be closed or minimised while the bar itself has the focus, so
  // it is checked again here.
  if (!game || !desktop.is_window(*game) || desktop.is_iconic(*game)) return hide(app, bar);

  platform::ScreenRect client;
  if (desktop.get_client_rect(*game, client).failed()) return hide(app, bar);
  // Both corners start in client coordinates, and client_to_screen replaces them in place with
  // screen pixels.
  std::int32_t origin_x = 0, origin_y = 0, far_x = client.width, far_y = client.height;
  if (!desktop.client_to_screen(*game, origin_x, origin_y) ||
      !desktop.client_to_screen(*game, far_x, far_y))
    return hide(app, bar);
  // Widened before subtracting, because the difference of two 32-bit coordinates may not fit in 32
  // bits.
  const std::int64_t width = std::int64_t{far_x} - origin_x;
  const std::int64_t height = std::int64_t{far_y} - origin_y;
  if (width <= 0 || height <= 0) return hide(app, bar);

  std::optional<ScreenEdges> monitor;
  if (auto nearest = desktop.nearest_monitor(*game)) {
    if (auto info = desktop.monitor_info(*nearest))
      monitor = ScreenEdges{info->x, info->y, std::int64_t{info->x} + info->width,
                            std::int64_t{info->y} + info->height};
  }
  if (game_is_fullscreen(desktop.window_style(*game), monitor,
                         ScreenEdges{origin_x, origin_y, far_x, far_y})) {
    if (!fullscreen_logged_) {
      log_(tag, "game is fullscreen, bar stays hidden");
      fullscreen_logged_ = true;
    }
    return hide(app, bar);
  }

  const BarPlacement placement = place_typing_bar(origin_x, origin_y, width, height, *rect);
  // Skips the window call while nothing moved. A hidden bar is placed again even at its old
  // position.
  if (shown_ && last_placement_ == placement) return;
  platform::CallOutcome placed = desktop.set_window_pos_topmost(
      bar, {placement.left, placement.top, placement.width, placement.height});
  if (placed.failed()) {
    log_(tag,
         fmt::format("SetWindowPos failed: {}", platform::system_error_text(placed.last_error)));
    // last_placement_ and shown_ stay as they were, so the next pass tries again.
    return;
  }
  if (!shown_) {
    // Set before the page is told, so that a page asking sims3_typing_shown on the event gets the
    // new answer.
    bar_shown.store(true, std::memory_order_relaxed);
    tell_page(app, true);
    shown_ = true;
    if (!shown_logged_) {
      log_(tag, fmt::format("bar shown at {},{} {}x{}", placement.left, placement.top,
                            placement.width, placement.height));
      shown_logged_ = true;
    }
  }
  last_placement_ = placement;
}

// Does nothing for a bar already hidden, so pass can call it every time and the page hears of each
// change once.
void TypingBarWatch::hide(platform::App& app, platform::WindowHandle bar_window) {
  if (!shown_) return;
  shown_ = false;
  (void)app.desktop().hide_window_async(bar_window);
  bar_shown.store(false, std::memory_order_relaxed);
  tell_page(app, false);
}

void TypingBarWatch::tell_page(platform::App& app, bool shown) {
  if (auto st = app.emit_to(typing_bar_label, "typing-bar-shown", json::Value(shown)); !st)
    log_(tag, fmt::format("could not tell the bar page: {}", st.error()));
}

std::uint64_t typing_bar_passes_for_testing() {
  std::lock_guard lock(progress_lock);
  return passes;
}

// The count is the total since the last reset, not a number of further passes: to wait for two
// more, add 2 to typing_bar_passes_for_testing.
bool wait_for_typing_bar_passes_for_testing(std::uint64_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(progress_lock);
  return progress_changed.wait_for(lock, limit, [count] { return passes >= count; });
}

bool wait_for_typing_bar_idle_for_testing(std::chrono::milliseconds limit) {
  std::unique_lock lock(progress_lock);
  return progress_changed.wait_for(lock, limit, [] { return watcher_idle.load(); });
}

bool typing_bar_watcher_running_for_testing() { return watcher_running.load(); }

void reset_typing_bar_for_testing() {
  // Must come first: after the join no watcher writes to the values being reset.
  stop_typing_bar_watcher();
  {
    std::lock_guard lock(typing_bar_lock);
    // Also clears stopping and watcher_started, which lets the next hand-over start a thread
    // again.
    typing_bar_shared = TypingBarShared{};
  }
  {
    std::lock_guard lock(last_game_lock);
    last_game_window = GameWindowMemory{};
  }
  bar_shown.store(false);
  watcher_idle.store(false);
  set_typing_bar_hooks(TypingBarHooks{});
  std::lock_guard lock(progress_lock);
  passes = 0;
}

}  // namespace ubo::desktop
