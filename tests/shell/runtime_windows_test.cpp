/*
 * Tests opening, showing again and pinning the phone, update and migration windows, by direct
 * calls and through the command table. recorded wraps the real steps so that they leave a line in
 * the trace before they act, which lets a test check both their order and their effect. The
 * phone's gate task is kept in tasks_ instead of being started; a test runs it by hand and then
 * drains the loop to finish the installation. Failures are injected by operation name and used up
 * by the operation they hit.
 */
#include "shell/runtime_windows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/page_call.h"
#include "commands/program_table.h"
#include "commands/row_shapes.h"
#include "shell/mic_gate.h"
#include "shell/window_fit.h"
#include "stores/store_fixture.h"

namespace ubo::shell {
namespace {

using platform::PermissionKind;
using platform::PermissionState;
using Trace = std::vector<std::string>;

const char* label_of(RuntimeWindow which) {
  switch (which) {
    case RuntimeWindow::phone:
      return "phone";
    case RuntimeWindow::update:
      return "update";
    case RuntimeWindow::migration:
      return "migration";
  }
  // Reached only by a value outside the enumerators, which an enum can hold.
  return "?";
}

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a parameter by
// its label.
void PrintTo(RuntimeWindow which, std::ostream* os) { *os << label_of(which); }

// The build failure test matches its expected logs to these entries by index, so the order matters
// there.
const RuntimeWindow all_windows[] = {RuntimeWindow::phone, RuntimeWindow::update,
                                     RuntimeWindow::migration};

// Lets one test body run against the three open functions, which differ in name but take the same
// arguments.
Status open(platform::App& app, RuntimeWindow which, const RuntimeWindowSteps& steps) {
  switch (which) {
    case RuntimeWindow::phone:
      return open_phone(app, steps);
    case RuntimeWindow::update:
      return open_update_window(app, steps);
    case RuntimeWindow::migration:
      return open_migration_window(app, steps);
  }
  return fail("no such window");
}

class RuntimeWindowsTest : public stores::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    phone_size.set({410, 890});
  }
  void TearDown() override {
    // A kept task holds a reference to its phone window, so the tasks are dropped before the base
    // fixture is torn down.
    tasks_.clear();
    phone_size.set({410, 890});
    StoreTest::TearDown();
  }

  // The lock is needed because the overlapping opens record from two threads.
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    trace_.push_back(std::move(line));
  }
  // Hands over the lines so far and leaves the trace empty, so each check sees only what came
  // after the previous one.
  Trace take_trace() {
    std::lock_guard lock(mutex_);
    return std::exchange(trace_, {});
  }

  // The real steps, each recorded, except the gate task's wait (recorded only) and its
  // start (kept in tasks_ for the test to run).
  RuntimeWindowSteps recorded() {
    // A default-built RuntimeWindowSteps holds the real functions. The wrappers copy the ones they
    // need, since real ends with this call while the returned steps live on.
    RuntimeWindowSteps real, s;
    s.log = [this](std::string_view tag, std::string_view message) {
      record(fmt::format("log [{}] {}", tag, message));
    };
    s.overlay_titlebar = [this, f = real.overlay_titlebar](platform::App& app,
                                                           const std::string& label) {
      record("overlay " + label);
      return f(app, label);
    };
    // The line is written before the real repair runs and tells how the window stood at that
    // moment. "on screen" without "focused", as on a second open, means that it was already shown
    // and restored but did not have the focus yet.
    s.repair_size = [this, f = real.repair_size](platform::Window& w, double width, double height,
                                                 const base::LogWriter& log) {
      auto st = w.state();
      record(fmt::format("repair {} {}x{}{}{}", w.label(), width, height,
                         st.visible && !st.minimized ? " on screen" : " off screen",
                         st.focused ? " focused" : ""));
      return f(w, width, height, log);
    };
    s.fit = [this, f = real.fit](platform::Window& w, bool keep_aspect,
                                 const base::LogWriter& log) {
      record(fmt::format("fit {} keep_aspect={}", w.label(), keep_aspect));
      f(w, keep_aspect, log);
    };
    s.gate = [this, f = real.gate](platform::Window& w, bool camera) {
      record(fmt::format("gate {} camera={}", w.label(), camera));
      f(w, camera);
    };
    // Returns at once, so the delay is checked as text and costs the test no time.
    s.wait = [this](std::chrono::milliseconds d) { record(fmt::format("wait {}ms", d.count())); };
    s.spawn = [this](platform::App&, std::function<void()> task) {
      record("spawn");
      tasks_.push_back(std::move(task));
    };
    return s;
  }

  // Runs what the loop has queued (the gate's installation), then ends the run. Once per test.
  void drain() {
    // The exit goes to the back of the queue, so a gate installation posted earlier still runs.
    app().post([this] { app().request_exit(0); });
    app().run();
  }

  std::shared_ptr<platform::Window> window(RuntimeWindow which) {
    return app().window(label_of(which));
  }
  // A window that holds the focus, so that a window shown again must take it back.
  void focus_elsewhere() {
    platform::WindowSpec spec;
    spec.label = "main";
    // Built on the first call and reused afterwards, since a test may call this several times.
    auto main = app().window("main");
    if (!main) main = app().build_window(spec).value();
    ASSERT_TRUE(main->set_focus());
  }

  std::mutex mutex_;
  Trace trace_;
  std::vector<std::function<void()>> tasks_;
};

// ---------------------------------------------------------------------------------------
// First open

struct FirstOpen {
  RuntimeWindow which;
  const char* url;
  const char* title;
  std::pair<int, int> size, minimum;  // physical, at scale 1
  bool overlay;
  Trace steps;
};

void PrintTo(const FirstOpen& row, std::ostream* os) { PrintTo(row.which, os); }

class FirstOpenTest : public RuntimeWindowsTest, public ::testing::WithParamInterface<FirstOpen> {};

TEST_P(FirstOpenTest, BuildsTheWindowWithItsSpecAndSteps) {
  const FirstOpen& row = GetParam();
  ASSERT_TRUE(open(app(), row.which, recorded()));
  EXPECT_EQ(take_trace(), row.steps);

  auto spec = runtime_window_spec(row.which);
  EXPECT_EQ(spec.label, label_of(row.which));
  EXPECT_TRUE(spec.resizable);
  EXPECT_FALSE(spec.maximizable);
  EXPECT_FALSE(spec.decorations);
  // The builder's defaults.
  platform::WindowSpec defaults;
  // Compared with a fresh WindowSpec instead of fixed values: the point is that the spec leaves
  // these fields alone, whatever their defaults are.
  EXPECT_EQ(std::tie(spec.visible, spec.focus, spec.center, spec.always_on_top, spec.maximized,
                     spec.fullscreen, spec.skip_taskbar),
            std::tie(defaults.visible, defaults.focus, defaults.center, defaults.always_on_top,
                     defaults.maximized, defaults.fullscreen, defaults.skip_taskbar));
  EXPECT_FALSE(spec.x || spec.y || spec.max_width || spec.max_height);

  auto w = window(row.which);
  ASSERT_NE(w, nullptr);
  auto s = w->state();
  EXPECT_EQ(s.url, row.url);
  EXPECT_EQ(s.title, row.title);
  EXPECT_EQ(std::pair(s.width, s.height), row.size);
  EXPECT_EQ(std::pair(s.min_width, s.min_height), row.minimum);
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.focused);
  EXPECT_FALSE(s.always_on_top);
  EXPECT_EQ(s.overlay_title_bar, row.overlay);
  auto described = w->describe();
  EXPECT_EQ(*described.find("maximizable"), json::Value(false));
  EXPECT_EQ(*described.find("decorations"), json::Value(false));
  EXPECT_EQ(*described.find("overlayTitleBar"), json::Value(row.overlay));
  EXPECT_EQ(w->core_webview().permission_handler_count(), 0u) << "no gate before the wait";
}

// The phone differs from the other two: it logs its creation, is fitted to the work area and
// spawns the gate task, but gets no overlay title bar. For update and migration the title bar
// comes before the repair.
INSTANTIATE_TEST_SUITE_P(
    Windows, FirstOpenTest,
    ::testing::Values(
        // window, page, title, size, minimum, overlay title bar, steps
        FirstOpen{
            RuntimeWindow::phone,
            "http://ubo.localhost/phone.html",
            "UBO Phone",
            {410, 890},
            {300, 652},
            false,
            {"log [window] BEGIN create phone", "log [window] END create phone",
             "repair phone 410x890 on screen focused", "fit phone keep_aspect=true", "spawn"}},
        FirstOpen{RuntimeWindow::update,
                  "http://ubo.localhost/update.html",
                  "UBO Update",
                  {480, 460},
                  {380, 340},
                  true,
                  {"overlay update", "repair update 480x460 on screen focused"}},
        FirstOpen{RuntimeWindow::migration,
                  "http://ubo.localhost/migration.html",
                  "UBO Migration",
                  {540, 520},
                  {420, 380},
                  true,
                  {"overlay migration", "repair migration 540x520 on screen focused"}}),
    [](const auto& info) { return std::string(label_of(info.param.which)); });

TEST_F(RuntimeWindowsTest, OnlyThePhoneIsFittedToASmallWorkArea) {
  // The monitor is 400x640 with a work area of 400x600. The phone comes out 584 high, 16 less than
  // the work area, and 584 * 410 / 890 = 269.0 wide. Update and migration keep their sizes
  // although 480 and 540 are wider than the 400 available.
  app().set_monitors({{"DISPLAY1", {{0, 0}, {400, 640}}, {{0, 0}, {400, 600}}, 1.0}});
  struct Case {
    RuntimeWindow which;
    int width, height;
  } cases[] = {{RuntimeWindow::phone, 269, 584},
               {RuntimeWindow::update, 480, 460},
               {RuntimeWindow::migration, 540, 520}};
  for (const auto& c : cases) {
    SCOPED_TRACE(label_of(c.which));
    ASSERT_TRUE(open(app(), c.which, recorded()));
    auto s = window(c.which)->state();
    EXPECT_EQ(std::tie(s.width, s.height), std::tie(c.width, c.height));
  }
  // The stored size follows the fit, so a later resize is measured against 269x584.
  EXPECT_EQ(phone_size.get(), (PhoneSize{269, 584}));
  auto trace = take_trace();
  EXPECT_EQ(
      std::count(trace.begin(), trace.end(), "log [window] fit to work area 410x890 -> 269x584"),
      1);
}

// ---------------------------------------------------------------------------------------
// The phone gate task

TEST_F(RuntimeWindowsTest, TheGateTaskHoldsThePhoneWaitsThenGatesItOnceWithTheCamera) {
  // Weak, so that watching the window adds nothing to the use count. The inner scope also ends the
  // reference that create_phone_window returned.
  std::weak_ptr<platform::Window> phone;
  {
    auto created = create_phone_window(app(), recorded());
    ASSERT_TRUE(created) << created.error();
    phone = *created;
    EXPECT_EQ(phone.lock(), window(RuntimeWindow::phone));
  }
  ASSERT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(phone.use_count(), 2) << "the application's reference and the task's";

  // A second open while the task has not run yet: shown, no second task.
  ASSERT_TRUE(open_phone(app(), recorded()));
  ASSERT_EQ(tasks_.size(), 1u);
  take_trace();

  tasks_.front()();
  EXPECT_EQ(take_trace(), (Trace{"wait 300ms", "gate phone camera=true"}));
  // The function object is still in tasks_ here, so a count of 1 shows that the task lets go of
  // the window while it runs and does not leave that to its own destruction.
  EXPECT_EQ(phone.use_count(), 1) << "the task dropped its reference after the request";

  // The gate step merely queues the installation; the handler is added once the loop runs.
  drain();
  auto& core = window(RuntimeWindow::phone)->core_webview();
  EXPECT_EQ(core.permission_handler_count(), 1u);
  EXPECT_EQ(core.request_permission(PermissionKind::camera, "http://ubo.localhost/phone.html"),
            PermissionState::allow);
  EXPECT_EQ(core.request_permission(PermissionKind::microphone, "http://ubo.localhost/phone.html"),
            PermissionState::allow);
}

TEST_F(RuntimeWindowsTest, TheGateTaskRunsOnTheWorkerPool) {
  // These carry the worker's thread id and the end of the gate step to the test thread, which
  // waits for both.
  std::promise<std::thread::id> waited;
  std::promise<void> gated;
  RuntimeWindowSteps steps;
  steps.log = [](std::string_view, std::string_view) {};
  steps.wait = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, phone_gate_delay);
    waited.set_value(std::this_thread::get_id());
  };
  // The real gate is copied into the capture before steps.gate is overwritten, so the wrapper
  // calls the original and not itself.
  steps.gate = [&, real = steps.gate](platform::Window& w, bool camera) {
    real(w, camera);
    gated.set_value();
  };
  ASSERT_TRUE(open_phone(app(), steps));
  // spawn keeps its default here, unlike in recorded, so a different thread id proves that the
  // task left the caller's thread.
  EXPECT_NE(waited.get_future().get(), std::this_thread::get_id());
  // The installation has to be queued before drain posts the exit; otherwise the run could end
  // with no handler added.
  gated.get_future().wait();
  drain();
  EXPECT_EQ(window(RuntimeWindow::phone)->core_webview().permission_handler_count(), 1u);
}

// ---------------------------------------------------------------------------------------
// Second open

struct SecondOpen {
  const char* name;
  RuntimeWindow which;
  int shrink_height;  // the window's inner height before the call; 0: left as built
  Trace steps;
  int width, height;  // after the call
};

void PrintTo(const SecondOpen& row, std::ostream* os) { *os << row.name; }

class SecondOpenTest : public RuntimeWindowsTest,
                       public ::testing::WithParamInterface<SecondOpen> {};

TEST_P(SecondOpenTest, ShowsTheWindowAgain) {
  const SecondOpen& row = GetParam();
  ASSERT_TRUE(open(app(), row.which, recorded()));
  auto w = window(row.which);
  if (row.shrink_height) {
    // The minimum, 652 high for the phone, is lifted first so that it cannot stand in the way of a
    // height such as 259.
    ASSERT_TRUE(w->set_min_size(0, 0));
    ASSERT_TRUE(w->set_size(w->state().width, row.shrink_height));
  }
  // Hidden, minimised and without focus together, so the next open has to undo all three.
  ASSERT_TRUE(w->hide());
  ASSERT_TRUE(w->minimize());
  focus_elsewhere();
  take_trace();
  // Drops the first open's gate task. The expected steps of the second open have no spawn line: an
  // existing phone gets no further task.
  tasks_.clear();

  ASSERT_TRUE(open(app(), row.which, recorded()));
  EXPECT_EQ(take_trace(), row.steps);
  EXPECT_EQ(window(row.which), w) << "no second window";
  auto s = w->state();
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.minimized);
  EXPECT_TRUE(s.focused);
  EXPECT_EQ(std::tie(s.width, s.height), std::tie(row.width, row.height));
}

// Only the phone is repaired on a second open. At 410x259 it goes back to 410x890 and is fitted
// again; at its full size the fit is skipped. Update and migration come back as they were, even at
// 100 high.
INSTANTIATE_TEST_SUITE_P(
    Rows, SecondOpenTest,
    ::testing::Values(
        SecondOpen{
            "phone_fine", RuntimeWindow::phone, 0, {"repair phone 410x890 on screen"}, 410, 890},
        SecondOpen{"phone_too_small",
                   RuntimeWindow::phone,
                   259,
                   {"repair phone 410x890 on screen",
                    "log [window] phone came up at 410x259, back to default",
                    "fit phone keep_aspect=true"},
                   410,
                   890},
        SecondOpen{"update_too_small", RuntimeWindow::update, 100, {}, 480, 100},
        SecondOpen{"migration_too_small", RuntimeWindow::migration, 100, {}, 540, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeWindowsTest, AFailedRequestOnTheShowPathIsPassedOver) {
  // The three requests do not depend on each other: a refused unminimize still lets show and focus
  // through, and a refused show leaves the window restored and focused but hidden.
  struct Effect {
    const char* op;
    bool visible, minimized, focused;  // what the other requests still did
  } effects[] = {
      {"window.unminimize", true, true, true},
      {"window.show", false, false, true},
      {"window.focus", true, false, false},
  };
  for (RuntimeWindow which : all_windows) {
    ASSERT_TRUE(open(app(), which, recorded()));
    auto w = window(which);
    for (const auto& e : effects) {
      SCOPED_TRACE(fmt::format("{} {}", label_of(which), e.op));
      ASSERT_TRUE(w->hide());
      ASSERT_TRUE(w->minimize());
      focus_elsewhere();
      app().inject_fault(e.op, "refused");
      EXPECT_TRUE(open(app(), which, recorded()));
      // Nothing left to take means that the request was made and used up the fault; a skipped
      // request would have left it in place.
      EXPECT_EQ(app().take_fault(e.op), std::nullopt);
      auto s = w->state();
      EXPECT_EQ(std::tie(s.visible, s.minimized, s.focused),
                std::tie(e.visible, e.minimized, e.focused));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Failures

TEST_F(RuntimeWindowsTest, ABuildFailureAnswersTheBareErrorAndLogsOnlyForThePhone) {
  // The phone logs BEGIN and the failure but no END. The other two leave an empty trace, so their
  // title bar step was not reached either.
  const Trace logged[] = {
      {"log [window] BEGIN create phone", "log [window] phone build failed: no display"}, {}, {}};
  for (int i = 0; i < 3; ++i) {
    RuntimeWindow which = all_windows[i];
    SCOPED_TRACE(label_of(which));
    app().inject_fault("window.build", "no display");
    auto st = open(app(), which, recorded());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "no display");
    EXPECT_EQ(take_trace(), logged[i]);
    EXPECT_EQ(window(which), nullptr);
  }
  // A phone that was not built has nothing to gate, so no task was spawned.
  EXPECT_TRUE(tasks_.empty());
}

TEST_F(RuntimeWindowsTest, AnOverlayFailureLeavesTheWindowForTheNextCallToShow) {
  for (RuntimeWindow which : {RuntimeWindow::update, RuntimeWindow::migration}) {
    SCOPED_TRACE(label_of(which));
    // The title bar comes after the build, so this failure is answered while the window already
    // exists and is visible. The next open finds it by its label and succeeds without trying the
    // title bar again.
    app().inject_fault("window.overlay", "no decorations");
    auto st = open(app(), which, recorded());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "no decorations");
    EXPECT_EQ(take_trace(), Trace{std::string("overlay ") + label_of(which)}) << "no repair";
    auto w = window(which);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->state().visible);
    EXPECT_FALSE(w->state().overlay_title_bar);

    ASSERT_TRUE(w->minimize());
    focus_elsewhere();
    EXPECT_TRUE(open(app(), which, recorded()));
    EXPECT_EQ(take_trace(), Trace{}) << "shown, not built or decorated again";
    EXPECT_FALSE(w->state().minimized);
    EXPECT_TRUE(w->state().focused);
  }
}

// ---------------------------------------------------------------------------------------
// Pinning

TEST_F(RuntimeWindowsTest, PhoneSetPinSetsAlwaysOnTopOfAnExistingPhone) {
  EXPECT_TRUE(phone_set_pin(app(), true)) << "no phone window: nothing to do";
  EXPECT_EQ(window(RuntimeWindow::phone), nullptr);

  ASSERT_TRUE(open_phone(app(), recorded()));
  auto phone = window(RuntimeWindow::phone);
  // Ends on true, so that the refused unpin below has a value it must leave unchanged.
  for (bool pinned : {true, false, true}) {
    ASSERT_TRUE(phone_set_pin(app(), pinned));
    EXPECT_EQ(phone->state().always_on_top, pinned);
  }

  app().inject_fault("window.always_on_top", "refused");
  auto st = phone_set_pin(app(), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "refused");
  EXPECT_TRUE(phone->state().always_on_top);
}

// ---------------------------------------------------------------------------------------
// Overlapping calls

TEST_F(RuntimeWindowsTest, OverlappingOpensBuildOneWindowAndBothSucceed) {
  constexpr int rounds = 25;
  RuntimeWindowSteps steps = recorded();
  // The gate task is thrown away. Kept in tasks_, it would hold each round's phone past its
  // destroy, and tasks_ is filled without the lock.
  steps.spawn = [](platform::App&, std::function<void()>) {};
  for (RuntimeWindow which : all_windows) {
    SCOPED_TRACE(label_of(which));
    for (int round = 0; round < rounds; ++round) {
      // Each thread waits here for the other, so the two opens start close together. One round
      // could still miss the overlap, hence the repeats.
      std::latch start(2);
      Status results[2];
      auto caller = [&](int i) {
        start.arrive_and_wait();
        results[i] = open(app(), which, steps);
      };
      std::thread a(caller, 0), b(caller, 1);
      // Both are joined before the first ASSERT, which returns from the test on failure:
      // destroying a std::thread that is still joinable ends the program.
      a.join();
      b.join();
      ASSERT_TRUE(results[0]) << results[0].error();
      ASSERT_TRUE(results[1]) << results[1].error();
      auto trace = take_trace();
      // One build: one creation line for the phone, one title bar for the others.
      const std::string built = which == RuntimeWindow::phone
                                    ? "log [window] BEGIN create phone"
                                    : std::string("overlay ") + label_of(which);
      ASSERT_EQ(std::count(trace.begin(), trace.end(), built), 1);
      // Takes the window away so that the next round has to build again.
      window(which)->destroy();
    }
  }
}

// ---------------------------------------------------------------------------------------
// The command rows

class WindowRowsTest : public RuntimeWindowsTest {
 protected:
  // As a page calls: waits for the one answer, also from a task row.
  std::string call_and_wait(const std::string& name, const std::string& args_json) {
    return commands::testing::call_as_page(table_, app(), name, args_json);
  }

  commands::CommandTable table_ = commands::build_command_table(commands::program_rows());
};

TEST_F(WindowRowsTest, TheRowsRunWhereTheyShouldWithTheirArguments) {
  using commands::Exec;
  using Kind = commands::ParamInfo::Kind;
  // The opens are task rows and the pin is a sync one. The app parameter does not come from the
  // page, so "{}" is enough for an open and pinned is the one key a page has to send.
  commands::testing::expect_row_shapes(
      table_, {
                  {"open_phone", Exec::task, {{Kind::app, "app"}}},
                  {"open_update_window", Exec::task, {{Kind::app, "app"}}},
                  {"open_migration_window", Exec::task, {{Kind::app, "app"}}},
                  {"phone_set_pin", Exec::sync, {{Kind::app, "app"}, {Kind::arg, "pinned"}}},
              });
}

TEST_F(WindowRowsTest, AnswersThroughTheTable) {
  // The cases share one application and run in order: the second relies on the window from the
  // first, and the pin without a phone has to come before the first case that builds one.
  struct Case {
    const char* name;
    bool with_phone;       // a phone window exists before the call
    const char* fault_op;  // injected before the call, with the text "refused"
    const char* command;
    const char* args;
    std::string answer;
    bool body_ran;  // the fault was taken
  } cases[] = {
      {"update opens", false, nullptr, "open_update_window", "{}", "ok:null", true},
      {"update shown again", false, nullptr, "open_update_window", "{}", "ok:null", true},
      {"migration title bar fails", false, "window.overlay", "open_migration_window", "{}",
       "error:refused", true},
      {"phone cannot be built", false, "window.build", "open_phone", "{}", "error:refused", true},
      {"pin without a phone", false, nullptr, "phone_set_pin", R"({"pinned":true})", "ok:null",
       true},
      // With a phone window, a body that ran would take the fault.
      {"pin key missing", true, "window.always_on_top", "phone_set_pin", "{}",
       "error:invalid args `pinned` for command `phone_set_pin`: command phone_set_pin missing "
       "required key pinned",
       false},
      {"pin as a string", true, "window.always_on_top", "phone_set_pin", R"({"pinned":"true"})",
       "error:invalid args `pinned` for command `phone_set_pin`: ", false},
      {"pin refused", true, "window.always_on_top", "phone_set_pin", R"({"pinned":true})",
       "error:refused", true},
      {"pin", true, nullptr, "phone_set_pin", R"({"pinned":true})", "ok:null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_phone && !window(RuntimeWindow::phone)) {
      // Built straight from the spec, without the other steps of an open, and only once; the later
      // cases reuse it.
      ASSERT_TRUE(app().build_window(runtime_window_spec(RuntimeWindow::phone)));
    }
    if (c.fault_op) app().inject_fault(c.fault_op, "refused");
    std::string got = call_and_wait(c.command, c.args);
    // An expected answer that ends in a colon and a space is a prefix: some detail has to follow
    // it, but its wording is not fixed.
    if (c.answer.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.answer) && got.size() > c.answer.size()) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
    if (c.fault_op) {
      // Wrong arguments are refused before the body runs, so their fault is still there. Taking it
      // also clears it, which keeps it from hitting the next case.
      EXPECT_EQ(app().take_fault(c.fault_op).has_value(), !c.body_ran);
    }
  }
  EXPECT_NE(window(RuntimeWindow::update), nullptr);
  // Still there although its command answered an error: the refused title bar does not undo the
  // build.
  EXPECT_NE(window(RuntimeWindow::migration), nullptr);
  EXPECT_TRUE(window(RuntimeWindow::phone)->state().always_on_top);
}

}  // namespace
}  // namespace ubo::shell
