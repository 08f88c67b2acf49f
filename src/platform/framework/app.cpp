/*
 * Runs the application: it opens windows, routes calls from pages to plugins or the command
 * handler, sends events to the pages and carries the exit through. Run events, page loads and
 * second launches are posted to the main loop, so their handlers run there one after another.
 * Background tasks go to two pools behind a wrapper that reports exceptions. Each taken call is
 * counted until it is answered, and an exit waits on that count or on a timer. The window list,
 * monitors, sinks, faults and panic hook each have their own mutex.
 */
#include "platform/framework/app.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "base/ids.h"
#include "platform/desktop/desktop.h"
#include "platform/process/affinity.h"

namespace ubo::platform {

namespace {

// A logical length or coordinate in physical pixels at the given scale, held to int.
int physical(double logical, double scale) {
  // 800 at scale 1.5 gives 1200. NaN is caught before the clamp, since it would pass through and
  // has no int value; infinities end at the int limits.
  double v = std::round(logical * scale);
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, double{std::numeric_limits<int>::min()},
                                     double{std::numeric_limits<int>::max()}));
}

// The start of a length of `size` centred in a span of `span` that begins at `start`.
int centred(std::int32_t start, std::uint32_t span, int size) {
  // An 800 wide window in a span of 1920 from 0 starts at 560. The arithmetic is 64-bit and
  // signed, so a window wider than its span gets a start before it: span 1000 and size 1200 give
  // -100.
  std::int64_t v = start + (std::int64_t{span} - size) / 2;
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

std::string page_address(std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://") || url.starts_with("file:") ||
      url.starts_with("data:") || url.starts_with("about:"))
    return std::string(url);
  while (url.starts_with("/")) url.remove_prefix(1);
  return fmt::format("{}/{}", app_origin, url);
}

}  // namespace

App::App(std::string identifier)
    : paths_(std::move(identifier)),
      invocation_key_(base::new_uuid_v4()),
      workers_(std::make_unique<ThreadPool>(std::max(4u, usable_processors()))),
      blocking_(std::make_unique<ThreadPool>(8, 512)),
      desktop_(std::make_unique<Desktop>(*this)) {}

App::~App() {
  {
    // Reply channels share the open-call record and may outlive the application. on_idle holds
    // `this`, so it is cleared before anything is torn down.
    std::lock_guard lock(open_calls_->mutex);
    open_calls_->on_idle = nullptr;
  }
  // Pools first: their tasks may still reach the application.
  workers_.reset();
  blocking_.reset();
}

// An exception that escapes a task goes to the panic path instead of ending the process.
std::function<void()> App::guarded(std::function<void()> task) {
  // The wrapper keeps `this` for the panic path, which is why the destructor ends the pools while
  // the other members still exist.
  return [this, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      panic(e.what());
    } catch (...) {
      panic("unknown panic");
    }
  };
}

void App::spawn(std::function<void()> task) { workers_->spawn(guarded(std::move(task))); }

void App::spawn_blocking(std::function<void()> task) { blocking_->spawn(guarded(std::move(task))); }

void App::after_first_reply(std::function<void()> work) {
  {
    // The test and the push share one lock. Otherwise the first reply could go out between them
    // and leave the work queued with nothing to start it.
    std::lock_guard lock(first_reply_mutex_);
    if (!first_reply_sent_) {
      after_first_reply_.push_back(std::move(work));
      return;
    }
  }
  spawn_blocking(std::move(work));
}

void App::reply_sent() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(first_reply_mutex_);
    // Only the first report releases the queue; later ones return here.
    if (first_reply_sent_) return;
    first_reply_sent_ = true;
    // The list is swapped out so that the pool is called without the lock held.
    due.swap(after_first_reply_);
  }
  for (auto& work : due) spawn_blocking(std::move(work));
}

Result<std::shared_ptr<Window>> App::build_window(const WindowSpec& spec) {
  if (auto error = take_fault("window.build")) return Error{*error};
  WindowState s;
  s.label = spec.label;
  s.url = page_address(spec.url);
  s.title = spec.title;
  s.visible = spec.visible;
  // A window that opens hidden does not take the focus, whatever the spec asks.
  s.focused = spec.visible && spec.focus;
  s.always_on_top = spec.always_on_top;
  s.decorations = spec.decorations;
  s.resizable = spec.resizable;
  s.maximizable = spec.maximizable;
  s.minimizable = spec.minimizable;
  s.closable = spec.closable;
  s.drag_drop = spec.drag_drop;
  s.maximized = spec.maximized;
  s.fullscreen = spec.fullscreen;
  s.skip_taskbar = spec.skip_taskbar;
  s.transparent = spec.transparent;
  s.shadow = spec.shadow;
  // A new window opens on the primary monitor, at that monitor's scale.
  auto screens = monitors();
  std::optional<Monitor> primary;
  if (!screens.empty()) primary = screens.front();
  double scale = primary ? primary->scale_factor : 1.0;
  s.min_width = physical(spec.min_width.value_or(0), scale);
  s.min_height = physical(spec.min_height.value_or(0), scale);
  if (spec.max_width) s.max_width = physical(*spec.max_width, scale);
  if (spec.max_height) s.max_height = physical(*spec.max_height, scale);
  // The minimum wins over a smaller requested size, and both are compared in physical pixels.
  s.width = std::max(physical(spec.width, scale), s.min_width);
  s.height = std::max(physical(spec.height, scale), s.min_height);
  // Centring uses the work area, not the whole monitor. With no monitor to centre on, the position
  // keeps the defaults of WindowState.
  if (spec.center && primary) {
    const PhysicalRect& area = primary->work_area;
    s.x = centred(area.position.x, area.size.width, s.width);
    s.y = centred(area.position.y, area.size.height, s.height);
  } else if (!spec.center) {
    s.x = physical(spec.x.value_or(0), scale);
    s.y = physical(spec.y.value_or(0), scale);
  }
  std::shared_ptr<Window> built;
  {
    // The lock spans the label check and the insertion, so two builds with the same label cannot
    // both succeed.
    std::lock_guard lock(windows_mutex_);
    for (const auto& w : windows_) {
      if (w->label() == spec.label)
        return fail("a window with label `{}` already exists", spec.label);
    }
    s.handle = desktop_->register_launcher_window(spec.label);
    auto window = std::make_shared<Window>(*this, s);
    // A window that opens focused takes the focus from the others.
    if (s.focused)
      for (const auto& w : windows_) w->drop_focus();
    // Added after the others have dropped their focus, so the new window keeps its own.
    windows_.push_back(window);
    built = window;
  }
  auto window = built;
  // From here on the lock is released: a plugin's hook may look windows up, and windows_mutex_ is
  // not recursive.
  if (s.focused) desktop_->launcher_window_focused(s.handle);
  for (const auto& p : plugins_) p->on_window_created(*this, *window);
  deliver_page_load({spec.label, s.url, PageLoad::Kind::started});
  deliver_page_load({spec.label, s.url, PageLoad::Kind::finished});
  return window;
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(windows_mutex_);
  // Returns a copy of the list, so callers can walk it while windows come and go; the shared
  // pointers keep those windows alive.
  return windows_;
}

void App::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(monitors_mutex_);
  monitors_ = std::move(monitors);
}

std::vector<Monitor> App::monitors() const {
  std::lock_guard lock(monitors_mutex_);
  return monitors_;
}

std::optional<Monitor> App::monitor_at(std::int64_t x, std::int64_t y) const {
  std::lock_guard lock(monitors_mutex_);
  return monitor_holding(monitors_, x, y);
}

void App::forget_window(std::string_view label) {
  bool removed = false;
  bool none_left = false;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [&](const auto& w) { return w->label() == label; });
    if (it != windows_.end()) {
      // The handle is read while the list still holds the window, so this comes before the erase.
      desktop_->unregister_launcher_window((*it)->state().handle);
      windows_.erase(it);
      removed = true;
      none_left = windows_.empty();
    }
  }
  // A label already gone sends no events, so window_destroyed goes out once for a removed window.
  if (!removed) return;
  RunEvent e;
  e.kind = RunEvent::Kind::window_destroyed;
  e.label = std::string(label);
  deliver(std::move(e));
  // The last window's end asks for an exit without a code. The handler may prevent it; otherwise
  // begin_exit gets 0.
  if (none_left) {
    RunEvent exit;
    exit.kind = RunEvent::Kind::exit_requested;
    deliver(std::move(exit));
  }
}

void App::set_event_sink(EventSink sink) {
  std::lock_guard lock(sink_mutex_);
  event_sink_ = std::move(sink);
}

void App::set_lossy_event_sink(LossyEventSink sink) {
  std::lock_guard lock(lossy_sink_mutex_);
  lossy_event_sink_ = std::move(sink);
}

Status App::emit_lossy_json(std::string_view event, std::string_view payload_json,
                            const MissedNotice& missed) {
  {
    std::lock_guard lock(lossy_sink_mutex_);
    if (lossy_event_sink_) {
      // The sink runs under its own lock. Without one the event takes the ordinary route below,
      // where `missed` is not used.
      lossy_event_sink_(event, payload_json, missed);
      return {};
    }
  }
  return emit_json(event, payload_json);
}

Status App::emit(std::string_view event, const json::Value& payload) {
  return emit_json(event, json::to_compact(payload));
}

Status App::emit_to(std::string_view label, std::string_view event, const json::Value& payload) {
  if (auto error = take_fault("event.emit")) return Error{*error};
  std::string text = json::to_compact(payload);
  // The sink is called with the lock held, so sends go out one at a time. A sink must not emit or
  // replace itself from within, as that would lock the same mutex again.
  std::lock_guard lock(sink_mutex_);
  if (event_sink_) event_sink_(label, event, text);
  return {};
}

Status App::emit_json(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(sink_mutex_);
  // "*" is the target that stands for all windows.
  if (event_sink_) event_sink_("*", event, payload_json);
  return {};
}

// The plugin list and the handlers set below have no lock, so they must be in place before other
// threads or the loop use them. The panic hook is the exception, as any thread may read it.
void App::add_plugin(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }

Plugin* App::plugin(std::string_view name) const {
  for (const auto& p : plugins_)
    if (p->name() == name) return p.get();
  return nullptr;
}

void App::set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
void App::set_command_gate(CommandGate gate) { gate_ = std::move(gate); }
void App::set_setup(std::function<void(App&)> setup) { setup_ = std::move(setup); }
void App::set_run_event_handler(std::function<void(App&, RunEvent&)> handler) {
  run_event_handler_ = std::move(handler);
}
void App::set_page_load_hook(std::function<void(App&, const PageLoad&)> hook) {
  page_load_hook_ = std::move(hook);
}
void App::set_second_instance_handler(std::function<void(App&, const SecondInstance&)> handler) {
  second_instance_handler_ = std::move(handler);
}
void App::set_panic_hook(PanicHook hook) {
  std::lock_guard lock(panic_mutex_);
  panic_hook_ = std::move(hook);
}

void App::set_panic_hook(std::function<void(std::string_view)> hook) {
  // An empty function must become an empty PanicHook. Wrapped in the lambda it would count as set,
  // hide the default hook and throw when called.
  if (!hook) return set_panic_hook(PanicHook{});
  set_panic_hook([hook = std::move(hook)](std::string_view message, const base::SourceLocation&) {
    hook(message);
  });
}

PanicHook App::panic_hook() const {
  std::lock_guard lock(panic_mutex_);
  if (panic_hook_) return panic_hook_;
  return [](std::string_view message, const base::SourceLocation& where) {
    // The message is a view without a terminating zero, so its length is passed along.
    std::fprintf(stderr, "[panic] %.*s at %s:%u\n", static_cast<int>(message.size()),
                 message.data(), where.file_name(), static_cast<unsigned>(where.line()));
  };
}

void App::invoke(CommandCall call) {
  {
    // Counted before the gate runs, so refused and unknown calls are balanced by their rejection
    // like the others.
    std::lock_guard lock(open_calls_->mutex);
    ++open_calls_->open;
  }
  // The callback holds the shared record and not the application, since an answer may come after
  // the application is gone.
  call.reply = call.reply.then([calls = open_calls_] {
    std::function<void()> idle;
    {
      std::lock_guard lock(calls->mutex);
      // Only the answer that brings the count to zero during an exit picks up on_idle. It is
      // copied out and called after the lock is released.
      if (--calls->open == 0 && calls->closing) idle = calls->on_idle;
    }
    if (idle) idle();
  });
  try {
    if (gate_) {
      if (auto refusal = gate_(call)) {
        call.reply.reject(*refusal);
        return;
      }
    }
    std::string_view name = call.name;
    if (name.starts_with("plugin:")) {
      // "plugin:store|get" leaves "store|get", split into plugin "store" and command "get".
      // Without a bar the whole rest is the plugin's name and the command is empty.
      std::string_view rest = name.substr(7);
      auto bar = rest.find('|');
      std::string_view plugin_name = rest.substr(0, bar);
      std::string_view command = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
      Plugin* p = plugin(plugin_name);
      if (!p) {
        call.reply.reject(fmt::format("plugin {} not found", plugin_name));
        return;
      }
      std::string command_text(command);
      // False from a plugin or the handler means the command is unknown to it, and the rejection
      // is then sent here.
      if (!p->handle(*this, command_text, call))
        call.reply.reject(fmt::format("Command {} not found", command_text));
      return;
    }
    if (!command_handler_ || !command_handler_(*this, call))
      call.reply.reject(fmt::format("Command {} not found", call.name));
  } catch (const std::exception& e) {
    // The exception is reported and the page still gets an answer, which also lets the open-call
    // count fall.
    panic(e.what());
    call.reply.reject(fmt::format("command {} panicked: {}", call.name, e.what()));
  }
}

Result<App::BuildOutcome> App::build(const std::vector<WindowSpec>& declared) {
  // The first plugin that returns a code stops the launch; later plugins are not initialised and
  // no window opens.
  for (const auto& p : plugins_)
    if (auto code = p->init(*this)) return BuildOutcome{code};
  for (const auto& spec : declared) {
    UBO_TRY(build_window(spec));
  }
  return BuildOutcome{};
}

int App::run() {
  // Posted ahead of the loop, so setup runs as a loop item on the main thread, and the ready event
  // follows once setup has returned.
  post([this] {
    if (setup_) setup_(*this);
    RunEvent ready;
    ready.kind = RunEvent::Kind::ready;
    if (run_event_handler_) run_event_handler_(*this, ready);
  });
  return loop_.run();
}

void App::request_exit(int code) {
  RunEvent e;
  e.kind = RunEvent::Kind::exit_requested;
  e.exit_code = code;
  deliver(std::move(e));
}

bool App::taking_calls() const {
  std::lock_guard lock(open_calls_->mutex);
  return !open_calls_->closing;
}

// Closes the door to new calls, then leaves at once or waits. A second request changes nothing, so
// the first exit code stands.
void App::begin_exit(int code) {
  bool idle = false;
  {
    std::lock_guard lock(open_calls_->mutex);
    if (open_calls_->closing) return;
    open_calls_->closing = true;
    // The count is read and on_idle is set under one lock. If the last answer could slip in
    // between, nothing would call on_idle and the exit would wait out the whole grace.
    idle = open_calls_->open == 0;
    // The last answer may come on another thread, so exit_now is posted to the loop instead of
    // being called there.
    if (!idle) open_calls_->on_idle = [this, code] { post([this, code] { exit_now(code); }); };
  }
  if (idle) return exit_now(code);
  // The timer is not cancelled when the calls finish early; exit_now ignores whichever comes
  // second.
  loop_.post_after(exit_grace_, [this, code] { exit_now(code); });
}

void App::exit_now(int code) {
  if (exiting_) return;
  exiting_ = true;
  RunEvent e;
  e.kind = RunEvent::Kind::exit;
  e.exit_code = code;
  // The handler and the plugins hear of the exit before the loop is told to stop. Preventing this
  // event has no effect, as `prevented` is not read here.
  if (run_event_handler_) run_event_handler_(*this, e);
  for (const auto& p : plugins_) p->on_exit(*this);
  loop_.stop(code);
}

void App::deliver(RunEvent event) {
  // The lambda is mutable because the handler gets the event by reference, and its prevent() must
  // be visible to the test that follows.
  post([this, event = std::move(event)]() mutable {
    // Events still queued once the exit has run are dropped.
    if (exiting_) return;
    if (run_event_handler_) run_event_handler_(*this, event);
    if (event.prevented) return;
    switch (event.kind) {
      case RunEvent::Kind::close_requested:
        // The default action for a close request. The window is looked up again by label, as it
        // may have gone while the event waited.
        if (auto w = window(event.label)) w->destroy();
        break;
      case RunEvent::Kind::exit_requested:
        begin_exit(event.exit_code.value_or(0));
        break;
      default:
        break;
    }
  });
}

void App::deliver_page_load(PageLoad load) {
  post([this, load = std::move(load)] {
    if (page_load_hook_) page_load_hook_(*this, load);
  });
}

void App::second_instance(SecondInstance launch) {
  post([this, launch = std::move(launch)] {
    if (second_instance_handler_) second_instance_handler_(*this, launch);
  });
}

void App::panic(std::string_view message, const base::SourceLocation& where) {
  // Called outside the lock: the hook may take its time, and may panic itself.
  PanicHook hook = panic_hook();
  hook(message, where);
}

void App::inject_fault(std::string op, std::string error, int times) {
  std::lock_guard lock(faults_mutex_);
  // A new fault for the same operation replaces the earlier one and its count.
  faults_[std::move(op)] = {std::move(error), times};
}

std::optional<std::string> App::take_fault(std::string_view op) {
  std::lock_guard lock(faults_mutex_);
  auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  std::string error = it->second.first;
  // With `times` 2 the first call leaves 1 and the second removes the entry, so exactly two
  // operations fail. A count of zero or less still fails one.
  if (--it->second.second <= 0) faults_.erase(it);
  return error;
}

}  // namespace ubo::platform
