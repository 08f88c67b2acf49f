/*
 * Runs the watch-together session around the overlay. cinema_open builds or reuses the window and
 * shows it; only the call that swaps session_active from false to true goes on to lower the phone,
 * raise the picked source and start the tracker. cinema_close swaps the flag back and uses the
 * other flags to decide what has to be undone. Meanwhile the tracker polls the foreground window
 * into focus_back_window, which cinema_focus_back reads. The session values are separate atomics
 * without a common lock, so a reader can see old and new values mixed while an open or close is
 * under way.
 */
#include "desktop/cinema.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "desktop/screen_capture.h"
#include "platform/framework/app.h"
#include "platform/system/this_process.h"
#include "platform/system/threads.h"

namespace ubo::desktop {

namespace {

constexpr std::string_view tag = "cinema";
// Also the delay with which a tracker notices a closed session, since it sleeps this long between
// two looks at session_active.
constexpr auto tracker_period = std::chrono::milliseconds(250);

std::atomic<bool> session_active{false};
std::atomic<bool> session_from_home{false};
std::atomic<bool> main_hidden_from_capture{false};
std::atomic<bool> phone_was_on_top{false};
// Closing a session does not clear this, so the handle can outlive both the session and its
// window; check it with is_window before use.
std::atomic<platform::WindowHandle> focus_back_window{0};
// The claim to be the one tracker: whoever swaps it from false to true owns it. It is given up
// before the thread ends, so it can be false while trackers_alive is still 1.
std::atomic<bool> tracker_running{false};

// Makes the lookup and the build one step; without it two opens at once could both find no window
// and both build one.
std::mutex cinema_build_lock;

// How many tracker threads live, with a condition for tests that wait on it.
std::mutex& trackers_mutex =
    *new std::mutex;  // never destroyed: a detached tracker may use it at exit
std::condition_variable& trackers_changed =
    *new std::condition_variable;  // never destroyed: a detached tracker may use it at exit
int trackers_alive = 0;
// Foreground samples taken by the trackers so far, under the same lock and condition.
std::uint64_t tracker_samples = 0;

// Notified under the lock: once a waiter sees the new count, the ending thread no longer
// touches the condition.
void tracker_alive(int delta) {
  std::lock_guard lock(trackers_mutex);
  trackers_alive += delta;
  trackers_changed.notify_all();
}

void tracker_sampled() {
  std::lock_guard lock(trackers_mutex);
  ++tracker_samples;
  trackers_changed.notify_all();
}

const char* flag(bool b) { return b ? "true" : "false"; }

Result<std::shared_ptr<platform::Window>> create_cinema_window(platform::App& app,
                                                               const CinemaSteps& steps) {
  std::lock_guard lock(cinema_build_lock);
  if (auto w = app.window("cinema")) return w;
  auto built = app.build_window(cinema_window_spec());
  if (!built) {
    steps.log(tag, fmt::format("window build failed: {}", built.error()));
    return Error{built.error()};
  }
  steps.log(tag, "window created");
  return *built;
}

// Best effort: a missing handle or a failed reorder is logged and the caller goes on, so a session
// still opens with this window left in front.
void send_window_behind(platform::App& app, platform::Window& window, const CinemaSteps& steps) {
  auto handle = window.native_handle();
  if (!handle) {
    steps.log(tag, fmt::format("{} has no window handle: {}", window.label(), handle.error()));
    return;
  }
  if (auto st = app.desktop().send_to_bottom(*handle); !st)
    steps.log(tag, fmt::format("{} not sent behind: {}", window.label(), st.error()));
}

void lower_phone_window(platform::App& app, platform::Window& phone, const CinemaSteps& steps) {
  // The state is saved before it is cleared, because cinema_close pins the phone again only when
  // phone_was_on_top is true. If it cannot be read, false is stored and the window's setting is
  // left alone.
  auto on_top = phone.is_always_on_top();
  if (on_top) {
    phone_was_on_top.store(*on_top);
    if (*on_top) (void)phone.set_always_on_top(false);
  } else {
    phone_was_on_top.store(false);
  }
  send_window_behind(app, phone, steps);
}

// Reads "-1920, 0,1920,1080" as x = -1920 and y = 0; the later fields are ignored. With no comma
// at all y stays none, and the caller then treats the corner as unknown.
ScreenCorner screen_corner(std::string_view rest) {
  ScreenCorner corner;
  auto field = [&rest](std::size_t index) -> std::optional<std::int32_t> {
    std::string_view r = rest;
    for (std::size_t i = 0; i < index; ++i) {
      auto comma = r.find(',');
      if (comma == std::string_view::npos) return std::nullopt;
      r.remove_prefix(comma + 1);
    }
    // With no further comma, find gives npos and substr takes the whole rest, so the last field
    // needs no trailing comma.
    return parse_signed_decimal32(base::trim_unicode(r.substr(0, r.find(','))));
  };
  corner.x = field(0);
  corner.y = field(1);
  return corner;
}

void raise_picked_window(platform::App& app, std::string_view id, const CinemaSteps& steps) {
  platform::Desktop& desktop = app.desktop();
  // Both prefixes are 7 characters long, so the substr(7) further down fits "screen:" just as
  // cinema_window_source's fits "window:".
  if (id.size() < 7 || !(id.starts_with("window:") || id.starts_with("screen:"))) {
    steps.log(tag, "no picked source came with the session, nothing brought forward");
    return;
  }
  if (id.starts_with("window:")) {
    auto handle = cinema_window_source(id);
    if (!handle) {
      steps.log(tag, "picked window has no handle, not raised");
      return;
    }
    if (!desktop.is_window(*handle)) {
      steps.log(tag, "picked window is gone, not raised");
      return;
    }
    // On Windows, making a window the foreground one does not restore it from minimised, so that
    // comes first.
    if (desktop.is_iconic(*handle)) desktop.restore(*handle);
    if (!desktop.set_foreground(*handle))
      steps.log(tag, "could not bring the picked window forward");
    // Stored even when raising failed, so that focus can go to the picked window before the
    // tracker has seen another program in front.
    focus_back_window.store(*handle);
    return;
  }
  auto main = app.window("main");
  if (!main) return;
  // The monitor is recognised by its top-left corner. If the picked screen starts at 1920,0 and
  // the main window is on the monitor at 0,0, the main window is left as it is. When the corner or
  // the monitor is unknown, the main window is treated as being on the picked screen.
  ScreenCorner corner = screen_corner(id.substr(7));
  if (corner.x && corner.y) {
    auto monitor = main->current_monitor();
    if (monitor && *monitor) {
      const auto& at = (*monitor)->bounds.position;
      if (at.x != *corner.x || at.y != *corner.y) return;
    }
  }
  // The flag is set only after success, so that closing lifts the exclusion only where it was
  // really put on.
  if (auto st = main->set_capture_excluded(true); st)
    main_hidden_from_capture.store(true);
  else
    steps.log(tag, fmt::format("main window stays in the capture: {}", st.error()));
  send_window_behind(app, *main, steps);
}

void track_foreground_window(platform::Desktop* desktop) {
  tracker_alive(+1);
  const std::uint32_t own = platform::current_process_id();
  for (;;) {
    if (session_active.load()) {
      platform::WindowHandle fg = desktop->foreground();
      if (fg != 0 && desktop->is_window(fg)) {
        std::uint32_t pid = desktop->window_process_id(fg);
        // This program's own windows are skipped; otherwise a click on the overlay would replace
        // the window that focus should return to.
        if (pid != 0 && pid != own) focus_back_window.store(fg);
      }
      tracker_sampled();
      std::this_thread::sleep_for(tracker_period);
      continue;
    }
    // The claim is dropped before session_active is read again. An open that found the claim still
    // taken started no tracker, but had already set session_active, so the second read catches it.
    // Reading first and dropping afterwards could leave that session without a tracker.
    tracker_running.store(false);
    if (!session_active.load()) break;
    // A new session began meanwhile: carry on unless another tracker took over.
    if (tracker_running.exchange(true)) break;
  }
  tracker_alive(-1);
}

void start_foreground_tracker(platform::App& app, const CinemaSteps& steps) {
  // A tracker of the previous session may still be asleep; it finds session_active true when it
  // wakes and serves the new session.
  if (tracker_running.exchange(true)) return;
  // The detached thread keeps only the address of the desktop object and nobody joins it, so that
  // object must outlive the thread.
  auto started =
      steps.start_thread([desktop = &app.desktop()] { track_foreground_window(desktop); });
  if (!started) {
    // No tracker: the flag goes back, so that the next session may start one.
    tracker_running.store(false);
    steps.log(tag, fmt::format("foreground tracker not started: {}", started.error()));
  }
}

void bring_main_back(platform::App& app) {
  if (auto main = app.window("main")) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  }
}

void show_phone(platform::Window& phone, const CinemaSteps& steps) {
  // The step is empty unless the caller filled it in, and calling an empty std::function throws.
  // Without it the phone only gets the focus.
  if (steps.show_phone) steps.show_phone(phone);
  (void)phone.set_focus();
}

}  // namespace

CinemaSteps::CinemaSteps() : start_thread(platform::start_detached_thread) {}

platform::WindowSpec cinema_window_spec() {
  platform::WindowSpec s;
  s.label = "cinema";
  s.url = "cinema.html";
  s.title = "UBO";
  s.width = 380;
  s.height = 300;
  s.min_width = 240;
  s.min_height = 120;
  s.resizable = true;
  s.maximizable = false;
  s.decorations = false;
  s.transparent = true;
  s.always_on_top = true;
  s.skip_taskbar = true;
  s.shadow = false;
  s.focus = false;
  // Built hidden, so that cinema_open can set the capture exclusion before the window first
  // appears.
  s.visible = false;
  return s;
}

std::optional<std::int64_t> cinema_window_source(std::string_view id) {
  if (!id.starts_with("window:")) return std::nullopt;
  return parse_signed_decimal64(id.substr(7));
}

Status cinema_open(platform::App& app, bool screen_source, bool home,
                   const std::optional<std::string>& source_id, const CinemaSteps& steps) {
  // A failed build or show returns before session_active is set, so it leaves no session to close.
  UBO_ASSIGN_OR_RETURN(auto cinema, create_cinema_window(app, steps));
  if (auto st = cinema->set_capture_excluded(screen_source); !st)
    steps.log(tag,
              fmt::format("capture exclusion not set to {}: {}", flag(screen_source), st.error()));
  UBO_TRY(cinema->show());
  // A second open during a session ends here, after refreshing the exclusion and showing the
  // window; its home and source_id are ignored. Lowering the phone again would read it as unpinned
  // and overwrite the saved phone_was_on_top.
  if (session_active.exchange(true)) return {};
  session_from_home.store(home);
  if (auto phone = app.window("phone")) lower_phone_window(app, *phone, steps);
  if (home) raise_picked_window(app, source_id.value_or(std::string()), steps);
  // Must come after the swap of session_active: a tracker that finds no session ends on its first
  // round.
  start_foreground_tracker(app, steps);
  steps.log(tag, fmt::format("opened (screen source: {}, from home: {})", flag(screen_source),
                             flag(home)));
  return {};
}

void cinema_close(platform::App& app, const CinemaSteps& steps) {
  // Of several closes at once only one passes the swap, and a close without a session changes
  // nothing.
  if (!session_active.exchange(false)) return;
  if (auto cinema = app.window("cinema")) {
    if (auto st = cinema->hide(); !st)
      steps.log(tag, fmt::format("could not hide: {}", st.error()));
  }
  bool from_home = session_from_home.exchange(false);
  if (main_hidden_from_capture.exchange(false)) {
    if (auto main = app.window("main")) {
      if (auto st = main->set_capture_excluded(false); !st)
        steps.log(tag, fmt::format("main window still hidden from capture: {}", st.error()));
    }
  }
  if (auto phone = app.window("phone")) {
    // The pin is restored whichever window the session came from; from_home decides only which
    // window comes to the front.
    if (phone_was_on_top.exchange(false)) (void)phone->set_always_on_top(true);
    if (from_home)
      bring_main_back(app);
    else
      show_phone(*phone, steps);
  } else if (from_home) {
    bring_main_back(app);
  }
  steps.log(tag, "closed");
}

void cinema_show_base(platform::App& app, const CinemaSteps& steps) {
  // Closing resets this flag, so without a session the phone is the one shown.
  if (session_from_home.load()) {
    bring_main_back(app);
  } else if (auto phone = app.window("phone")) {
    show_phone(*phone, steps);
  }
}

void cinema_focus_back(platform::App& app, const CinemaSteps& steps) {
  platform::WindowHandle h = focus_back_window.load();
  if (h == 0 || !app.desktop().is_window(h)) {
    steps.log(tag, "no window to hand focus back to");
    return;
  }
  if (!app.desktop().set_foreground(h)) steps.log(tag, "could not hand focus back");
}

void close_cinema_after_main_reload(platform::App& app, const CinemaSteps& steps) {
  // A session started from the phone does not depend on the main page and carries on. The two
  // reads are not one step, but the swap in cinema_close still lets only one close through.
  if (!(session_active.load() && session_from_home.load())) return;
  steps.log(tag, "main page reloaded mid-session, the session is gone; closing");
  cinema_close(app, steps);
}

CinemaSnapshot cinema_snapshot() {
  // Positional: the order must follow the fields of CinemaSnapshot, and two swapped bools would
  // still compile.
  return {session_active.load(),   session_from_home.load(), main_hidden_from_capture.load(),
          phone_was_on_top.load(), focus_back_window.load(), tracker_running.load()};
}

int cinema_tracker_threads_for_testing() {
  std::lock_guard lock(trackers_mutex);
  return trackers_alive;
}

bool wait_for_cinema_trackers_for_testing(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(trackers_mutex);
  return trackers_changed.wait_for(lock, limit, [count] { return trackers_alive == count; });
}

std::uint64_t cinema_tracker_samples_for_testing() {
  std::lock_guard lock(trackers_mutex);
  return tracker_samples;
}

bool wait_for_cinema_tracker_samples_for_testing(std::uint64_t count,
                                                 std::chrono::milliseconds limit) {
  std::unique_lock lock(trackers_mutex);
  // At least, not exactly: samples only grow and several may arrive before the waiter wakes, so an
  // equality test could miss its moment.
  return trackers_changed.wait_for(lock, limit, [count] { return tracker_samples >= count; });
}

// The sample and thread counts are not reset, so a test has to compare samples with an earlier
// reading and not with zero.
void reset_cinema_for_testing() {
  session_active.store(false);
  session_from_home.store(false);
  main_hidden_from_capture.store(false);
  phone_was_on_top.store(false);
  focus_back_window.store(0);
  tracker_running.store(false);
}

}  // namespace ubo::desktop
