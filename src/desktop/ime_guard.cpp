/*
 * Switches the game window's input method to English while play is wanted, and restores its
 * earlier state otherwise. set_ime_guard records the request and wakes or starts a background
 * thread; each of its rounds runs guard_pass on the current desktop, and it ends once the guard is
 * off and nothing is held. hold keeps the state found before the first switch, for
 * give_back_locked to write back. Where locks nest, hold_lock comes before guard_request_lock, and
 * counters_lock and progress_lock come last; taking hold_lock under guard_request_lock could
 * deadlock.
 */
#include "desktop/ime_guard.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/time.h"
#include "desktop/game_frame.h"
#include "platform/system/threads.h"

namespace ubo::desktop {

namespace {

constexpr std::string_view tag = "ime";
// The longest sleep between passes. Nothing signals a change of foreground window, so this timeout
// is how the thread notices one.
constexpr auto pass_wait = std::chrono::milliseconds(250);
constexpr std::uint64_t cmode_native_or_fullshape = 0x0001 | 0x0008;

struct ImeGuardRequest {
  ImeWant want = ImeWant::none;
  // Remembers a wake that arrives while the thread is busy with a pass; the notification alone
  // would be lost then.
  bool wake_pending = false;
  bool thread_running = false;
  // Null after stop_ime_guard; the thread then skips its passes.
  platform::Desktop* desktop = nullptr;
};

struct ImeHold {
  bool held = false;
  platform::WindowHandle ime_window = 0;
  // The state to give back, valid only while held is true.
  std::uint64_t saved_open = 0;
  std::uint64_t saved_conversion = 0;
  platform::Desktop* desktop = nullptr;  // where the held window is
};

std::mutex& guard_request_lock = *new std::mutex;                         // never destroyed
std::condition_variable& request_changed = *new std::condition_variable;  // never destroyed
ImeGuardRequest request;  // guarded by guard_request_lock
// Threads that hold the thread_running claim; changed under guard_request_lock, read by
// tests without it.
std::atomic<int> threads_alive{0};

std::mutex& hold_lock = *new std::mutex;  // never destroyed
ImeHold hold;                             // guarded by hold_lock

std::mutex& counters_lock = *new std::mutex;  // never destroyed
// The counters, kept in the snapshot's own record; its want and holding stay unused here.
ImeGuardSnapshot counters;  // guarded by counters_lock

std::mutex hooks_lock;
ImeGuardHooks hooks;  // guarded by hooks_lock

// Passes and threads, for tests that wait on them.
std::mutex& progress_lock = *new std::mutex;                               // never destroyed
std::condition_variable& progress_changed = *new std::condition_variable;  // never destroyed
std::uint64_t passes = 0;

ImeGuardHooks current_hooks() {
  // Returns a copy, so hooks are called without this lock held. A guard thread copies them once at
  // its start and does not see later replacements.
  std::lock_guard lock(hooks_lock);
  return hooks;
}

// Notified under the lock: once a waiter sees the change, the notifying thread no longer
// touches the condition.
void note_progress() {
  // threads_alive changes outside this lock. Taking it before notifying keeps the notification
  // from falling between a waiter's check and its sleep.
  std::lock_guard lock(progress_lock);
  progress_changed.notify_all();
}

// One WM_IME_CONTROL exchange; an unanswered one is counted.
std::optional<std::uint64_t> ime_control(platform::Desktop& desktop, platform::WindowHandle window,
                                         std::uint32_t command, std::uint64_t value) {
  auto answer = desktop.ime_control(window, command, value);
  if (!answer) {
    std::lock_guard lock(counters_lock);
    ++counters.unanswered;
  }
  return answer;
}

// Gives the held window its saved state back when it still exists; the caller holds hold_lock.
void give_back_locked() {
  bool was = hold.held;
  // Cleared before the window is checked, so the state of a window that no longer exists is
  // forgotten and the thread is free to end.
  hold.held = false;
  if (!was || !hold.desktop || !hold.desktop->is_window(hold.ime_window)) return;
  ime_control(*hold.desktop, hold.ime_window, platform::imc_setopenstatus, hold.saved_open);
  ime_control(*hold.desktop, hold.ime_window, platform::imc_setconversionmode,
              hold.saved_conversion);
}

std::uint64_t now_ms_or_none(bool& known) {
  // A negative clock reading has no unsigned form; known tells it apart from a real time of 0.
  std::int64_t ms = base::now_millis();
  known = ms >= 0;
  return known ? static_cast<std::uint64_t>(ms) : 0;
}

// Belongs to one guard thread. It keeps the verdict on the last process, so the image path is
// looked up only when the foreground process changes.
struct GuardLocals {
  std::uint32_t last_pid = 0;
  bool last_pid_is_game = false;
  bool switch_logged = false;
};

// One pass with hold_lock held; false when it ends without the release step.
void guard_pass(platform::Desktop& desktop, ImeWant want, GuardLocals& locals,
                const ImeGuardHooks& h) {
  auto release = [&] {
    give_back_locked();
    // The log line comes once per stretch of the guard being on: leaving the game and returning
    // does not repeat it, turning the guard off does re-arm it.
    if (want == ImeWant::none) locals.switch_logged = false;
  };
  platform::WindowHandle fg = desktop.foreground();
  // Typing gives the state back just as none does, but it keeps the thread running for the next
  // play.
  if (want != ImeWant::play || fg == 0) return release();
  std::uint32_t pid = desktop.window_process_id(fg);
  if (pid == 0) return release();
  if (pid == locals.last_pid) {
    if (!locals.last_pid_is_game) return release();
  } else {
    locals.last_pid = pid;
    auto image = desktop.process_image(pid);
    locals.last_pid_is_game = image && is_dont_starve_image(*image);
    if (!locals.last_pid_is_game) return release();
  }
  {
    std::lock_guard lock(counters_lock);
    counters.game_seen = true;
  }
  platform::WindowHandle ime = desktop.default_ime_window(fg);
  if (ime == 0) {
    std::lock_guard lock(counters_lock);
    ++counters.no_ime_window;
    // Returns without release: anything already held stays held for a later pass.
    return;
  }
  // There is room for one saved state, so another input method window means that the old one is
  // settled first.
  if (hold.held && hold.ime_window != ime) give_back_locked();
  auto open = ime_control(desktop, ime, platform::imc_getopenstatus, 0);
  auto conv = ime_control(desktop, ime, platform::imc_getconversionmode, 0);
  // Half a state could not be given back later, so without both answers nothing is saved or
  // switched, and the next pass asks again.
  if (!open || !conv) return;
  // Saved on the first sight only. A later pass would read the zeros written below, and giving
  // those back would lose the user's setting.
  if (!hold.held) {
    hold = ImeHold{true, ime, *open, *conv, &desktop};
  }
  // Either bit is enough: open = 1 with conv = 9 or 1 is switched, while open = 1 with conv = 0 is
  // left alone. After a successful switch the next pass reads open = 0, so it is not counted
  // again.
  if (*open != 0 && (*conv & cmode_native_or_fullshape) != 0) {
    ime_control(desktop, ime, platform::imc_setopenstatus, 0);
    ime_control(desktop, ime, platform::imc_setconversionmode, 0);
    {
      std::lock_guard lock(counters_lock);
      ++counters.switches;
      bool known = false;
      std::uint64_t ms = now_ms_or_none(known);
      counters.last_switch_ms = known ? std::optional<std::uint64_t>(ms) : std::nullopt;
      counters.last_open = *open;
      counters.last_conv = *conv;
    }
    if (!locals.switch_logged) {
      h.log(tag, fmt::format("switched to English (was open={} conv={})", *open, *conv));
      locals.switch_logged = true;
    }
  }
}

void ime_guard_loop() {
  GuardLocals locals;
  const ImeGuardHooks h = current_hooks();
  for (;;) {
    {
      std::unique_lock lock(guard_request_lock);
      // A timeout and a wake lead to the same pass, so the result of the wait is not needed.
      if (!request.wake_pending)
        request_changed.wait_for(lock, pass_wait, [] { return request.wake_pending; });
    }
    {
      // The request is read under hold_lock, which the exit hook takes after it clears the
      // desktop: once the hook has returned, no pass reaches the desktop any more.
      std::lock_guard held_guard(hold_lock);
      ImeWant want;
      platform::Desktop* desktop;
      {
        std::lock_guard lock(guard_request_lock);
        request.wake_pending = false;
        want = request.want;
        desktop = request.desktop;
      }
      if (desktop) guard_pass(*desktop, want, locals, h);
    }
    {
      std::lock_guard lock(progress_lock);
      ++passes;
      progress_changed.notify_all();
    }
    // The decision to end and the release of the claim happen under one hold of
    // guard_request_lock. A set_ime_guard before it leaves a wake that this test sees; one after
    // it finds thread_running false and starts a new thread. hold.held keeps the thread going
    // until the saved state is settled.
    std::lock_guard held_guard(hold_lock);
    std::lock_guard request_guard(guard_request_lock);
    if (request.want == ImeWant::none && !request.wake_pending && !hold.held) {
      request.thread_running = false;
      --threads_alive;
      note_progress();
      return;
    }
  }
}

}  // namespace

ImeGuardHooks::ImeGuardHooks() : start_thread(platform::start_detached_thread) {}

void set_ime_guard_hooks_for_testing(ImeGuardHooks h) {
  std::lock_guard lock(hooks_lock);
  hooks = std::move(h);
}

const json::Record<ImeGuardSnapshot>& json_record(const ImeGuardSnapshot*) {
  static const auto r = [] {
    json::Record<ImeGuardSnapshot> r("ImeGuardSnapshot");
    r.required("want", &ImeGuardSnapshot::want)
        .required("holding", &ImeGuardSnapshot::holding)
        .required("gameSeen", &ImeGuardSnapshot::game_seen)
        .required("switches", &ImeGuardSnapshot::switches)
        .optional("lastSwitchMs", &ImeGuardSnapshot::last_switch_ms, json::Absent::write_null)
        .required("lastOpen", &ImeGuardSnapshot::last_open)
        .required("lastConv", &ImeGuardSnapshot::last_conv)
        .required("noImeWindow", &ImeGuardSnapshot::no_ime_window)
        .required("unanswered", &ImeGuardSnapshot::unanswered);
    return r;
  }();
  return r;
}

ImeWant ime_want_from_text(std::string_view text) {
  if (text == "play") return ImeWant::play;
  if (text == "typing") return ImeWant::typing;
  // Unknown text counts as none and so turns the guard off.
  return ImeWant::none;
}

std::string_view ime_want_text(ImeWant want) {
  switch (want) {
    case ImeWant::play:
      return "play";
    case ImeWant::typing:
      return "typing";
    case ImeWant::none:
      break;
  }
  return "none";
}

bool is_dont_starve_image(std::string_view path) {
  return is_game_image(manifest::game::dontstarve, path);
}

void set_ime_guard(platform::Desktop& desktop, ImeWant want) {
  const ImeGuardHooks h = current_hooks();
  std::lock_guard lock(guard_request_lock);
  bool was_off = request.want == ImeWant::none;
  bool now_off = want == ImeWant::none;
  // Only a change between off and on is logged; going from play to typing is silent.
  if (was_off != now_off) h.log(tag, now_off ? "guard off" : "guard on");
  request.want = want;
  request.wake_pending = true;
  request.desktop = &desktop;
  request_changed.notify_all();
  // Turning off starts no thread: if none runs there is nothing to undo, and a running one gives
  // the state back and ends.
  if (now_off || request.thread_running) return;
  request.thread_running = true;
  ++threads_alive;
  // Called with guard_request_lock held, so start_thread must not run the loop on this thread: the
  // loop takes the same lock and would block for good.
  if (auto st = h.start_thread(ime_guard_loop); !st) {
    // No thread: the flag goes back under the lock, so the next request starts one.
    request.thread_running = false;
    --threads_alive;
    h.log(tag, fmt::format("guard thread not started: {}", st.error()));
  }
  note_progress();
}

void stop_ime_guard() {
  {
    std::lock_guard lock(guard_request_lock);
    request.want = ImeWant::none;
    request.wake_pending = true;
    request.desktop = nullptr;
    request_changed.notify_all();
  }
  // A pass runs entirely under hold_lock, so this waits for one in progress. The state is then
  // given back on the calling thread, without relying on the guard thread to get another turn.
  std::lock_guard lock(hold_lock);
  give_back_locked();
  hold.desktop = nullptr;
}

ImeGuardSnapshot ime_guard_snapshot() {
  // The three locks are taken one after another and not nested, so want, holding and the counters
  // may come from slightly different moments.
  ImeGuardSnapshot s;
  {
    std::lock_guard lock(guard_request_lock);
    s.want = std::string(ime_want_text(request.want));
  }
  {
    std::lock_guard lock(hold_lock);
    s.holding = hold.held;
  }
  std::lock_guard lock(counters_lock);
  ImeGuardSnapshot out = counters;
  out.want = std::move(s.want);
  out.holding = s.holding;
  return out;
}

std::uint64_t ime_guard_passes_for_testing() {
  std::lock_guard lock(progress_lock);
  return passes;
}

bool wait_for_ime_guard_passes_for_testing(std::uint64_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(progress_lock);
  // The count is not reset by reset_ime_guard_for_testing, so a test waits for an earlier reading
  // plus the passes it needs.
  return progress_changed.wait_for(lock, limit, [count] { return passes >= count; });
}

int ime_guard_threads_for_testing() { return threads_alive.load(); }

bool wait_for_ime_guard_threads_for_testing(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(progress_lock);
  return progress_changed.wait_for(lock, limit, [count] { return threads_alive.load() == count; });
}

// Needs a state without a guard thread: this clears thread_running, and with one still alive the
// next request would start a second beside it.
void reset_ime_guard_for_testing() {
  {
    std::lock_guard lock(guard_request_lock);
    request = ImeGuardRequest{};
  }
  {
    std::lock_guard lock(hold_lock);
    hold = ImeHold{};
  }
  std::lock_guard lock(counters_lock);
  counters = ImeGuardSnapshot{};
}

}  // namespace ubo::desktop
