// The application object of the desktop framework stand-in: registered state, the main
// loop and worker pools, windows, events to the pages, paths, plugins and the bridge that
// takes calls from the pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/result.h"
#include "base/source_location.h"
#include "platform/framework/app_context.h"
#include "platform/framework/event_loop.h"
#include "platform/framework/invoke.h"
#include "platform/framework/monitor.h"
#include "platform/framework/paths.h"
#include "platform/framework/plugin.h"
#include "platform/framework/state_registry.h"
#include "platform/framework/tray.h"
#include "platform/framework/window.h"

namespace ubo::platform {

// The origin under which the application serves its own pages.
inline constexpr std::string_view app_origin = "http://ubo.localhost";

struct RunEvent {
  enum class Kind {
    ready,            // setup has run
    close_requested,  // a window's close button; prevent() keeps the window
    window_destroyed,
    window_resized,
    window_focused,
    exit_requested,  // prevent() keeps the application running
    exit,            // the loop is about to end
  };
  Kind kind = Kind::ready;
  std::string label;             // window events
  int width = 0, height = 0;     // window_resized
  bool focused = false;          // window_focused
  std::optional<int> exit_code;  // exit_requested: none when the last window went
  bool prevented = false;
  void prevent() { prevented = true; }
};

struct PageLoad {
  enum class Kind { started, finished };
  std::string webview;  // label of the web view
  std::string url;
  Kind kind = Kind::started;
};

// A second launch of the program, handed over to the running one.
struct SecondInstance {
  std::vector<std::string> args;
  std::string cwd;
};

// What the panic path hands on: the message of the escaped exception (what() of a
// std::exception, else "unknown panic") and the place recorded for it.
using PanicHook = std::function<void(std::string_view message, const base::SourceLocation& where)>;

class Desktop;

class App : public AppContext {
 public:
  explicit App(std::string identifier);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- registered state
  template <class T>
  Status manage(std::unique_ptr<T> obj) {
    return states_.manage(std::move(obj));
  }
  template <class T>
  T* try_state() const {
    return states_.template try_get<T>();
  }
  const void* state_of(std::type_index type) const override { return states_.try_get(type); }
  // Fatal when T was never registered.
  template <class T>
  T& state() const {
    if (T* s = try_state<T>()) return *s;
    std::fprintf(stderr, "state() called before manage() for %s\n",
                 type_name_of(typeid(T)).c_str());
    std::abort();
  }

  // --- threads
  MainLoop& loop() { return loop_; }
  void post(MainLoop::Item fn) { loop_.post(std::move(fn)); }
  void run_on_main(MainLoop::Item fn) { loop_.run_on_main(std::move(fn)); }
  bool on_main_thread() const { return loop_.on_main_thread(); }
  // A task of the worker pool; an escaping exception goes to the panic path.
  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);
  // Runs `work` once on a blocking worker after the first answer to a page has gone out, or
  // at once when one has: work that must be done soon, but not before the pages hear back.
  void after_first_reply(std::function<void()> work);
  // What carries the answers to the pages reports each that has gone out.
  void reply_sent();

  // --- windows
  // Fails when a window with that label exists already.
  Result<std::shared_ptr<Window>> build_window(const WindowSpec& spec);
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  // --- monitors: one 1920x1080 screen until set; the first is the primary one. Windows
  // already open keep their physical size and place when the monitors change.
  void set_monitors(std::vector<Monitor> monitors);
  std::vector<Monitor> monitors() const;
  // The monitor that holds the point, else the primary one, else none.
  std::optional<Monitor> monitor_at(std::int64_t x, std::int64_t y) const;

  // --- the desktop model: other programs' windows, z-order, foreground and pixels
  Desktop& desktop() const { return *desktop_; }

  // --- events to the pages
  // The payload arrives as compact JSON text, so a record keeps its own key order.
  using EventSink = std::function<void(std::string_view target, std::string_view event,
                                       std::string_view payload_json)>;
  void set_event_sink(EventSink sink);
  // Events that the pages can do without while they fall behind (a flood of log lines): a
  // sink that keeps events waiting for the pages may drop them rather than wait, and once the
  // pages take events again it sends them one event of the same name whose payload
  // `missed(count)` gives, saying how many they missed. Such a sink never waits, so it has a
  // lock of its own: an emit held up by pages that do not read holds up no lossy one.
  using MissedNotice = std::function<std::string(std::uint64_t missed)>;
  using LossyEventSink = std::function<void(std::string_view event, std::string_view payload_json,
                                            const MissedNotice& missed)>;
  void set_lossy_event_sink(LossyEventSink sink);
  // An event to all windows that may be dropped as above; without a lossy sink it goes to the
  // event sink as every other.
  Status emit_lossy_json(std::string_view event, std::string_view payload_json,
                         const MissedNotice& missed);
  Status emit(std::string_view event, const json::Value& payload) override;
  Status emit_to(std::string_view label, std::string_view event, const json::Value& payload);
  // A payload already written as compact JSON (a record in its declared key order).
  Status emit_json(std::string_view event, std::string_view payload_json) override;

  // --- the tray icon
  Tray& tray() { return tray_; }

  // --- paths and identity
  const PathResolver& path() const override { return paths_; }
  const std::string& identifier() const { return paths_.identifier(); }
  // The per-run key that every call of the command bridge carries.
  const std::string& invocation_key() const { return invocation_key_; }

  // --- plugins and commands
  void add_plugin(std::unique_ptr<Plugin> plugin);
  Plugin* plugin(std::string_view name) const;
  using CommandHandler = std::function<bool(App&, CommandCall&)>;
  void set_command_handler(CommandHandler handler);
  // Decides whether a call may run; a text rejects it with that text.
  using CommandGate = std::function<std::optional<std::string>(const CommandCall&)>;
  void set_command_gate(CommandGate gate);
  // A call from a page, on the main thread: the gate, then a plugin or the handler.
  void invoke(CommandCall call);

  // --- hooks
  void set_setup(std::function<void(App&)> setup);
  void set_run_event_handler(std::function<void(App&, RunEvent&)> handler);
  void set_page_load_hook(std::function<void(App&, const PageLoad&)> hook);
  void set_second_instance_handler(std::function<void(App&, const SecondInstance&)> handler);
  // Replaces the panic hook; the one-argument form ignores the location.
  void set_panic_hook(PanicHook hook);
  void set_panic_hook(std::function<void(std::string_view message)> hook);
  // The hook installed now: the last one set, else the one that prints to standard error.
  PanicHook panic_hook() const;

  // --- lifecycle
  // Plugins' init, then the declared windows. A plugin that ends the launch (a second
  // launch that handed over to the running one, or one that must not run) ends the build
  // before any window: the process then ends with the plugin's exit code.
  struct BuildOutcome {
    std::optional<int> ended_by_plugin;  // the exit code; none: built
  };
  Result<BuildOutcome> build(const std::vector<WindowSpec>& declared);
  // Runs setup on the main thread, then the loop until an exit goes through; returns the
  // exit code.
  int run();
  // Asks the application to exit; the run-event handler may prevent it. Once the request
  // goes through, the application takes no more calls and waits, with the loop running on,
  // until every call it took has been answered or the exit grace has passed; then the exit
  // event runs and the loop ends. A call still open at that point is abandoned.
  void request_exit(int code);
  // False from the moment an exit request went through.
  bool taking_calls() const;
  // Test seam: how long an exit waits for the calls it took (10 s unless a test build
  // shortens it).
  void set_exit_grace(std::chrono::milliseconds grace) { exit_grace_ = grace; }
  std::chrono::milliseconds exit_grace() const { return exit_grace_; }
  // From the desktop: a second launch handed its command line over.
  void second_instance(SecondInstance launch);
  // Reports an exception that escaped a body or task to the panic hook. No throw site is
  // recorded, so `where` is the place that caught it (the caller's line by default).
  void panic(std::string_view message,
             const base::SourceLocation& where = base::SourceLocation::current());

  // --- failure injection for tests: the next operations named `op` ("window.build",
  // "window.show", "window.overlay", ...) fail with `error`.
  void inject_fault(std::string op, std::string error, int times = 1);
  std::optional<std::string> take_fault(std::string_view op) override;

  // Test seam: faults for the stores' file writes; null unless a test set them.
  void set_file_faults(base::FileFaults faults) { file_faults_ = std::move(faults); }
  const base::FileFaults* file_faults() const override {
    return file_faults_.inject ? &file_faults_ : nullptr;
  }

  // Internal: queued delivery of window and page-load events.
  void deliver(RunEvent event);
  void deliver_page_load(PageLoad load);
  void forget_window(std::string_view label);

 private:
  // The exit request went through: stop taking calls, then exit once the open calls are
  // answered or the grace has passed.
  void begin_exit(int code);
  void exit_now(int code);
  std::function<void()> guarded(std::function<void()> task);

  // Calls taken and not yet answered. Shared with the reply channels, which may outlive
  // the application.
  struct OpenCalls {
    std::mutex mutex;
    std::size_t open = 0;
    bool closing = false;           // an exit went through: no more calls are taken
    std::function<void()> on_idle;  // set while the exit waits for the open calls
  };
  std::shared_ptr<OpenCalls> open_calls_ = std::make_shared<OpenCalls>();
  std::chrono::milliseconds exit_grace_ = std::chrono::seconds(10);

  PathResolver paths_;
  std::string invocation_key_;
  StateRegistry states_;
  MainLoop loop_;
  std::unique_ptr<ThreadPool> workers_;
  std::unique_ptr<ThreadPool> blocking_;

  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<Window>> windows_;

  std::unique_ptr<Desktop> desktop_;

  mutable std::mutex monitors_mutex_;
  std::vector<Monitor> monitors_ = default_monitors();

  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler command_handler_;
  CommandGate gate_;
  std::function<void(App&)> setup_;
  std::function<void(App&, RunEvent&)> run_event_handler_;
  std::function<void(App&, const PageLoad&)> page_load_hook_;
  std::function<void(App&, const SecondInstance&)> second_instance_handler_;
  mutable std::mutex panic_mutex_;
  PanicHook panic_hook_;  // guarded by panic_mutex_; set in setup, read on any thread

  Tray tray_;
  std::mutex sink_mutex_;
  EventSink event_sink_;
  std::mutex lossy_sink_mutex_;
  LossyEventSink lossy_event_sink_;

  std::mutex first_reply_mutex_;
  bool first_reply_sent_ = false;                         // guarded by first_reply_mutex_
  std::vector<std::function<void()>> after_first_reply_;  // the same

  std::mutex faults_mutex_;
  std::map<std::string, std::pair<std::string, int>, std::less<>> faults_;
  base::FileFaults file_faults_;
  bool exiting_ = false;
};

}  // namespace ubo::platform
