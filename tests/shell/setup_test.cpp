/*
 * Checks the start-up sequence that setup_app runs and the hook that on_page_load runs for
 * webviews. One test swaps the steps for recording fakes and compares the whole trace. The failure
 * rows wrap the real steps with recorded_real_steps, break at most one thing each, and compare the
 * trace, standard error, files and window state with the row. The steps act on a window labelled
 * main, so the fixture builds it first. Part of the work is only queued on the loop, so tests that
 * look at real effects call drain before checking. The launcher log and the proxy setting are
 * process-wide, and the fixture resets them.
 */
#include "shell/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "shell/sentinel.h"
#include "stores/store_fixture.h"
#include "updates/proxy.h"

namespace ubo::shell {
namespace {

namespace fs = std::filesystem;
using stores::testing::NoAppDataDir;
using Trace = std::vector<std::string>;

// Two RGBA pixels, 2 x 1 x 4 = 8 bytes. They sit at namespace scope because the manifest's icon
// refers to them, and the first test compares the address to show that the tray got this very
// buffer.
const std::uint8_t icon_pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Sets just the two fields the tests check: the version, which shows up in the start line and the
// sentinel call, and the icon, which goes to the tray.
manifest::AppManifest test_manifest() {
  manifest::AppManifest m;
  m.config.identity.version = "1.3.34";
  m.default_window_icon = {2, 1, icon_pixels};
  return m;
}

// The architecture comes from the build, so the expected line holds on whichever processor the
// tests are compiled for.
std::string start_line() {
  return fmt::format("start version=1.3.34 os=linux arch={}", ubo::platform::target_arch);
}

class SetupTest : public stores::testing::StoreTest {
 protected:
  // The log is reset before the window is built, so a launcher log opened by an earlier test in
  // this process cannot receive this test's lines.
  void SetUp() override {
    StoreTest::SetUp();
    base::reset_launcher_log_for_testing();
    platform::WindowSpec spec;
    spec.label = "main";
    auto w = app().build_window(spec);
    ASSERT_TRUE(w) << w.error();
    main_ = *w;
  }
  // Undoes the process-wide effects of setup_app and lets go of the window before the base fixture
  // tears down. Without the proxy reset, the manual proxy that the failure rows set could reach
  // later tests.
  void TearDown() override {
    base::reset_launcher_log_for_testing();
    updates::set_proxy_settings("", "");
    main_.reset();
    StoreTest::TearDown();
  }
  // Runs what the loop has queued (the gate's installation), then ends the run.
  void drain() {
    // The exit request goes to the back of the queue, so work queued before it still runs; calling
    // request_exit directly would not give that order.
    app().post([this] { app().request_exit(0); });
    app().run();
  }

  std::shared_ptr<platform::Window> main_;
};

// Every step a fake that only records, in the order setup calls them.
TEST_F(SetupTest, RunsEveryStepInOrderWithItsArguments) {
  Trace trace;
  SetupSteps steps;
  steps.app_data_dir = [&](const platform::App&) -> Result<fs::path> {
    trace.push_back("app data dir");
    return fs::path("/data/com.ubo.launcher");
  };
  steps.init_log = [&](const fs::path& dir) { trace.push_back("init log " + dir.string()); };
  steps.remove_leftover_temporaries = [&](const fs::path& dir) {
    trace.push_back("remove leftover temporaries " + dir.string());
  };
  steps.remove_restore_leftovers = [&](platform::App&) {
    trace.push_back("remove restore leftovers");
  };
  // Records whether setup handed over an existing hook, which the replacement needs if it is to
  // chain to it, and returns a hook that leaves its own entry. The panic after setup then proves
  // that the returned hook was really installed.
  steps.wrap_panic_hook = [&](base::PanicHook previous) -> base::PanicHook {
    trace.push_back(previous ? "panic hook over the previous one" : "panic hook over nothing");
    return [&trace](std::string_view message, const base::SourceLocation&) {
      trace.push_back("panic " + std::string(message));
    };
  };
  steps.log = [&](std::string_view tag, std::string_view message) {
    trace.push_back(fmt::format("log [{}] {}", tag, message));
  };
  steps.apply_proxy = [&](const platform::App&) { trace.push_back("apply proxy"); };
  steps.clear_crash_marker = [&](const platform::App&) { trace.push_back("clear crash marker"); };
  // Writes a line through the writer it receives. The line coming back as "log [sentinel]" shows
  // that the sentinel gets the setup's own log step and not a separate writer.
  steps.start_sentinel = [&](platform::App&, std::string_view version, const base::LogWriter& log) {
    trace.push_back("start sentinel " + std::string(version));
    log("sentinel", "through the setup's writer");
  };
  steps.overlay_titlebar = [&](platform::App&, const std::string& label) -> Status {
    trace.push_back("overlay " + label);
    return {};
  };
  steps.fatal = [&](platform::App&, std::string_view message) {
    trace.push_back("fatal " + std::string(message));
  };
  steps.repair_size = [&](platform::Window& w, double width, double height,
                          const base::LogWriter&) {
    trace.push_back(fmt::format("repair {} {}x{}", w.label(), width, height));
    return true;
  };
  steps.fit = [&](platform::Window& w, bool keep_aspect, const base::LogWriter&) {
    trace.push_back(fmt::format("fit {} keep_aspect={}", w.label(), keep_aspect));
  };
  steps.gate = [&](platform::Window& w, bool camera) {
    trace.push_back(fmt::format("gate {} camera={}", w.label(), camera));
  };
  steps.create_tray = [&](platform::App&, TrayOptions options) -> Status {
    // Compares the data pointer as well as the size, since a copy of the pixels would have the
    // same 8 bytes but another address.
    trace.push_back(
        fmt::format("tray {}x{} {} bytes from {}", options.icon.width, options.icon.height,
                    options.icon.rgba.size(),
                    options.icon.rgba.data() == icon_pixels ? "the manifest" : "elsewhere"));
    return {};
  };

  // Every step succeeds here, so the trace shows the full order. The log opens before the panic
  // hook and the start line that may write to it, and the overlay comes before the steps that size
  // the window.
  setup_app(app(), test_manifest(), steps);
  // Raised after setup has returned, so its entry must be the last one in the trace.
  app().panic("boom");

  EXPECT_EQ(trace, (Trace{
                       "app data dir",
                       "init log /data/com.ubo.launcher",
                       "remove leftover temporaries /data/com.ubo.launcher",
                       "remove restore leftovers",
                       "panic hook over the previous one",
                       "log [app] " + start_line(),
                       "apply proxy",
                       "clear crash marker",
                       "start sentinel 1.3.34",
                       "log [sentinel] through the setup's writer",
                       "overlay main",
                       "repair main 1280x1000",
                       "fit main keep_aspect=false",
                       "gate main camera=false",
                       "tray 2x1 8 bytes from the manifest",
                       "panic boom",
                   }));
}

// The real steps, each recorded by name; the sentinel starts no threads.
SetupSteps recorded_real_steps(Trace& trace) {
  // A default SetupSteps holds the real functions. Each wrapper copies the one it calls into f,
  // because this local is gone once the function returns. The trace is captured by reference, so
  // the caller's trace has to outlive the steps.
  SetupSteps real;
  SetupSteps s = real;
  s.app_data_dir = [&trace, f = real.app_data_dir](const platform::App& app) {
    trace.push_back("app data dir");
    return f(app);
  };
  s.init_log = [&trace, f = real.init_log](const fs::path& dir) {
    trace.push_back("init log");
    f(dir);
  };
  s.remove_leftover_temporaries = [&trace,
                                   f = real.remove_leftover_temporaries](const fs::path& dir) {
    trace.push_back("remove leftover temporaries");
    f(dir);
  };
  s.wrap_panic_hook = [&trace, f = real.wrap_panic_hook](base::PanicHook previous) {
    trace.push_back("panic hook");
    return f(std::move(previous));
  };
  // Records just the "app" lines, so messages from other steps do not disturb the expected trace.
  // All lines still go to the launcher log, which the failure test reads back.
  s.log = [&trace](std::string_view tag, std::string_view message) {
    if (tag == "app") trace.push_back(fmt::format("log [{}] {}", tag, message));
    base::write_launcher_log(tag, message);
  };
  s.apply_proxy = [&trace, f = real.apply_proxy](const platform::App& app) {
    trace.push_back("apply proxy");
    f(app);
  };
  s.clear_crash_marker = [&trace, f = real.clear_crash_marker](const platform::App& app) {
    trace.push_back("clear crash marker");
    f(app);
  };
  // Runs the real sentinel start with a start_thread that drops the thread's body. The session
  // file is still written and the report state registered, but nothing keeps running behind the
  // test.
  s.start_sentinel = [&trace](platform::App& app, std::string_view version,
                              const base::LogWriter& log) {
    trace.push_back("start sentinel");
    SentinelSeams seams;
    seams.log = log;
    seams.start_thread = [](std::string_view, std::function<void()>) {};
    start_session_sentinel(app, version, seams);
  };
  s.overlay_titlebar = [&trace, f = real.overlay_titlebar](platform::App& app,
                                                           const std::string& label) {
    trace.push_back("overlay");
    return f(app, label);
  };
  // Records and returns, so the test process survives and can check that no later step ran. The
  // real end of the process has its own test further down.
  s.fatal = [&trace](platform::App&, std::string_view message) {
    trace.push_back("fatal " + std::string(message));
  };
  s.repair_size = [&trace, f = real.repair_size](platform::Window& w, double width, double height,
                                                 const base::LogWriter& log) {
    trace.push_back("repair");
    return f(w, width, height, log);
  };
  s.fit = [&trace, f = real.fit](platform::Window& w, bool keep_aspect,
                                 const base::LogWriter& log) {
    trace.push_back("fit");
    f(w, keep_aspect, log);
  };
  s.gate = [&trace, f = real.gate](platform::Window& w, bool camera) {
    trace.push_back("gate");
    f(w, camera);
  };
  s.create_tray = [&trace, f = real.create_tray](platform::App& app, TrayOptions options) {
    trace.push_back("tray");
    return f(app, std::move(options));
  };
  return s;
}

// Each value other than none stands for one condition that the switch in the test sets up before
// setup_app runs.
enum class Fault { none, no_app_data_dir, log_folder_blocked, bad_api_json, overlay, gate, tray };

// One fault and what must be left after it. The flags are separate because most faults cost a
// single result: a bad api.json, for example, loses the proxy but keeps the log, sentinel, gate
// and tray.
struct FailureRow {
  const char* name;
  Fault fault;
  const char* stderr_text;  // exactly, or its start when it ends in ": "
  bool log_written;         // the start line reached launcher.log
  bool sentinel_file;       // session-sentinel.json was written
  bool proxy_applied;       // the saved (default) proxy replaced the one set before
  bool gate_installed;
  bool tray_from_setup;
  bool fatal;  // setup stopped at the overlay title bar
};

void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

// The 13 entries of a run without faults, in order. remove_restore_leftovers is not wrapped by
// recorded_real_steps, so it runs without an entry here.
const Trace all_steps = {
    "app data dir",
    "init log",
    "remove leftover temporaries",
    "panic hook",
    "log [app] " + start_line(),
    "apply proxy",
    "clear crash marker",
    "start sentinel",
    "overlay",
    "repair",
    "fit",
    "gate",
    "tray",
};

// Derives the row's trace from all_steps. Without an app data folder, the two steps that need its
// path drop out, leaving 11 entries. A fatal overlay keeps the first nine, adds the fatal line and
// stops, giving 10. The other faults leave all 13, as their steps are still called and merely fail
// inside.
Trace expected_trace(const FailureRow& row) {
  Trace t;
  for (const auto& step : all_steps) {
    if ((step == "init log" || step == "remove leftover temporaries") &&
        row.fault == Fault::no_app_data_dir)
      continue;
    t.push_back(step);
    if (step == "overlay" && row.fatal) {
      t.push_back("fatal cannot put the overlay title bar on the main window: no decorations");
      break;
    }
  }
  return t;
}

class SetupFailureTest : public SetupTest, public ::testing::WithParamInterface<FailureRow> {};

// Runs the real steps under one fault. Values are put in place beforehand where "nothing happened"
// would otherwise look the same as success.
TEST_P(SetupFailureTest, StandardErrorAndTheStepsThatStillRun) {
  const FailureRow& row = GetParam();
  // Differs from the saved default of two empty strings, so afterwards the setting tells whether
  // apply_proxy replaced it or left it alone.
  updates::set_proxy_settings("manual", "http://before:1");
  // Optional because one row alone hides the folder, and because the hiding has to end before the
  // test does.
  std::optional<NoAppDataDir> hidden;
  switch (row.fault) {
    case Fault::none:
      break;
    case Fault::no_app_data_dir:
      hidden.emplace();
      break;
    case Fault::log_folder_blocked:
      // A plain file with the folder's name makes creating the logs folder fail.
      write("logs", "a file where the folder goes");
      break;
    case Fault::bad_api_json:
      // An object that is never closed, so parsing fails although the file can be read.
      write("api.json", "{");
      break;
    case Fault::overlay:
      app().inject_fault("window.overlay", "no decorations");
      break;
    case Fault::gate:
      app().inject_fault("window.with_webview", "no event loop");
      break;
    case Fault::tray: {
      // Takes the id that setup's tray wants, so the real create_tray fails with the duplicate
      // error. This spec sets no tooltip, which lets the last check tell the two trays apart.
      platform::TrayIconSpec taken;
      taken.id = "main";
      ASSERT_TRUE(app().tray().create(taken));
      break;
    }
  }

  Trace trace;
  ::testing::internal::CaptureStderr();
  setup_app(app(), test_manifest(), recorded_real_steps(trace));
  // Has to run while standard error is still captured: the permission gate is installed from the
  // queue, so its failure message appears here and not during setup_app.
  drain();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The hiding covers setup and the loop's run; the checks below start after it has ended.
  hidden.reset();

  EXPECT_EQ(trace, expected_trace(row));
  std::string_view expected_err = row.stderr_text;
  // A text ending in ": " is followed by the system's own error message, which varies, so the
  // start alone is compared. The first newline must also be the last character, so exactly one
  // line was written.
  if (expected_err.ends_with(": ")) {
    EXPECT_TRUE(err.starts_with(expected_err)) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  } else {
    EXPECT_EQ(err, expected_err);
  }

  // A log file that does not exist counts as "not written", the same as one that lacks the start
  // line.
  auto log = read("logs/launcher.log");
  EXPECT_EQ(log && log->find("[app] " + start_line() + "\n") != std::string::npos, row.log_written);
  EXPECT_EQ(fs::exists(file(std::string(sentinel_file_name))), row.sentinel_file);
  auto* report = app().try_state<PreviousSessionState>();
  ASSERT_NE(report, nullptr) << "the report state is registered whatever the sentinel did";
  // Empty, as the test puts no session file from an earlier run in the folder.
  EXPECT_EQ(report->get(), std::nullopt);
  const updates::ProxySetting before{"manual", "http://before:1"}, saved{"", ""};
  EXPECT_EQ(updates::current_proxy_settings(), row.proxy_applied ? saved : before);
  // Counts handlers instead of testing for one, so a gate installed twice would fail as well.
  EXPECT_EQ(main_->core_webview().permission_handler_count(), row.gate_installed ? 1u : 0u);
  EXPECT_EQ(app().tray().tooltip() == "UBO", row.tray_from_setup);
}

// The row's name becomes part of the test name, so it must be unique and use letters, digits and
// underscores alone. The first row has no fault and serves as the baseline for the others.
INSTANTIATE_TEST_SUITE_P(
    Rows, SetupFailureTest,
    ::testing::Values(
        // name, fault, stderr, log, sentinel, proxy, gate, tray, fatal
        FailureRow{"nothing_fails", Fault::none, "", true, true, true, true, true, false},
        FailureRow{"app_data_dir_unresolved", Fault::no_app_data_dir, "", false, false, false, true,
                   true, false},
        FailureRow{"log_init_fails", Fault::log_folder_blocked,
                   "[launcher-log] init failed: ", false, true, true, true, true, false},
        FailureRow{"bad_api_json", Fault::bad_api_json, "", true, true, false, true, true, false},
        FailureRow{"overlay_title_bar_fails", Fault::overlay, "", true, true, true, false, false,
                   true},
        FailureRow{"permission_gate_refused", Fault::gate,
                   "[stt] failed to install microphone permission gate: no event loop\n", true,
                   true, true, false, true, false},
        FailureRow{"tray_fails", Fault::tray,
                   "[tray] setup failed: a tray icon with id `main` already exists\n", true, true,
                   true, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An earlier run's temporary goes; one written since this process began stays, as it may
// be a save of this very run.
TEST_F(SetupTest, TheRealStepsRemoveOnlyTemporariesOlderThanTheProcess) {
  // Both names have the shape of a save in progress and differ in age alone, so the modification
  // time has to decide which one goes.
  write(".profiles.json.0a1b2c3d.tmp", "cut off by a kill");
  write(".personas.json.89abcdef.tmp", "written since the start");
  // Moves the first file's time to well before this process began; the second keeps the time of
  // its writing, a moment ago. Setup must therefore remove the first and keep the second.
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(file(".profiles.json.0a1b2c3d.tmp"), hour_ago);
  Trace trace;
  setup_app(app(), test_manifest(), recorded_real_steps(trace));
  drain();
  EXPECT_FALSE(fs::exists(file(".profiles.json.0a1b2c3d.tmp")));
  EXPECT_TRUE(fs::exists(file(".personas.json.89abcdef.tmp")));
}

TEST_F(SetupTest, TheFatalEndGoesThroughThePanicPathAndExits101) {
  // This style starts the test binary again for the child instead of going on from a plain fork,
  // which matters in a process that may already have other threads. It must be set before
  // EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the test afresh in a folder of its own, which its end leaves no TearDown to
  // remove.
  const auto end_in_a_folder_of_its_own = [this] {
    std::filesystem::remove_all(root_);
    end_start_up(app(), "no title bar");
  };
  // Both parts must hold: exit code 101, and a message on standard error in the panic format,
  // where " at " leads into the source location.
  EXPECT_EXIT(end_in_a_folder_of_its_own(), ::testing::ExitedWithCode(101),
              "\\[panic\\] no title bar at ");
}

// ---------------------------------------------------------------------------------------
// The page-load hook

struct LoadRow {
  const char* webview;
  platform::PageLoad::Kind kind;
  bool starts_guard;
};

// The label is compared exactly, so "Main" does not count as the main page, and a finished load
// does not count even for "main". Of the eight rows, just the first starts the guard.
TEST_F(SetupTest, OnlyAStartedLoadOfTheMainPageStartsTheGuard) {
  using Kind = platform::PageLoad::Kind;
  const LoadRow rows[] = {
      {"main", Kind::started, true},          {"main", Kind::finished, false},
      {"phone", Kind::started, false},        {"update", Kind::started, false},
      {"migration", Kind::started, false},    {"cinema", Kind::started, false},
      {"sims3-typing", Kind::started, false}, {"Main", Kind::started, false},
  };
  for (const auto& row : rows) {
    // Two counters, so a guard called directly, without going through spawn, would show up as
    // guarded 1 against spawned 0.
    int spawned = 0, guarded = 0;
    PageLoadSteps steps;
    steps.main_page_reload_guard = [&](platform::App& a) {
      EXPECT_EQ(&a, &app());
      ++guarded;
    };
    // Runs the task at once on this thread, so both counts are final when on_page_load returns.
    steps.spawn = [&](platform::App&, std::function<void()> task) {
      ++spawned;
      task();
    };
    on_page_load(app(), {row.webview, "http://ubo.localhost/index.html", row.kind}, steps);
    EXPECT_EQ(spawned, row.starts_guard ? 1 : 0) << row.webview;
    EXPECT_EQ(guarded, spawned) << row.webview;
  }
}

TEST_F(SetupTest, WithoutAGuardNoTaskIsStarted) {
  // The load would qualify, but main_page_reload_guard is left empty. The check must come before
  // the spawn, or a worker would be started to call an empty function.
  int spawned = 0;
  PageLoadSteps steps;
  steps.spawn = [&](platform::App&, std::function<void()>) { ++spawned; };
  on_page_load(
      app(), {"main", "http://ubo.localhost/index.html", platform::PageLoad::Kind::started}, steps);
  EXPECT_EQ(spawned, 0);
}

TEST_F(SetupTest, TheGuardRunsOnTheWorkerPool) {
  // Carries the guard's thread id back to the test. spawn keeps its default here, so the real
  // worker pool is what runs the task.
  std::promise<std::thread::id> ran;
  PageLoadSteps steps;
  steps.main_page_reload_guard = [&](platform::App&) { ran.set_value(std::this_thread::get_id()); };
  on_page_load(
      app(), {"main", "http://ubo.localhost/index.html", platform::PageLoad::Kind::started}, steps);
  // Blocks until the guard has run, which also keeps the promise and the lambda's references alive
  // for it. A guard that is never started makes the test hang instead of fail.
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace ubo::shell
