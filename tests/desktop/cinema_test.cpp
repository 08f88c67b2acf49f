/*
 * Opens and closes cinema sessions on a simulated desktop and checks three things after each step:
 * the drained log lines, the session snapshot and the state of the windows. The session state
 * lives outside the application object, so each test starts from a reset, and the fixture waits
 * for tracker threads to end before that object goes. Most behaviour is tested with a thread
 * starter that only counts. A derived fixture swaps in real detached threads to test what the
 * tracker remembers and how many trackers run at once.
 */
#include "desktop/cinema.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/desktop_fixture.h"
#include "platform/system/this_process.h"
#include "platform/system/threads.h"

namespace ubo::desktop {
namespace {

using platform::WindowHandle;
using testing::DesktopTest;
using testing::foreign_window;
using Lines = std::vector<std::string>;

// The callbacks in steps_ capture this fixture and write into its members, so nothing may call
// them after the fixture is gone. That is why teardown waits for the trackers first.
class CinemaTest : public DesktopTest {
 protected:
  void SetUp() override {
    reset_cinema_for_testing();
    steps_.log = log_.writer();
    // Stands in for the real way of showing the phone: it records the label so a test can count
    // the calls, then shows the window. A failing show is ignored here.
    steps_.show_phone = [this](platform::Window& w) {
      shown_phone_.push_back(w.label());
      (void)w.show();
    };
    // The tracker thread is recorded, not started, unless a test lets it run.
    steps_.start_thread = [this](std::function<void()>) {
      // Success is reported although the thread body is dropped, so the session believes it has a
      // tracker while nothing samples the foreground. The focus-back window then changes only
      // through the calls a test makes.
      ++trackers_started_;
      return Status{};
    };
  }
  void TearDown() override {
    // A failed assertion leaves this method at once, so the state is not reset while a tracker may
    // still be using it.
    ASSERT_TRUE(wait_for_cinema_trackers_for_testing(0, std::chrono::seconds(5)));
    reset_cinema_for_testing();
  }
  // Built without focus, so creating windows does not disturb the foreground a test has set up. A
  // failed build is recorded as a test failure and gives a null pointer, which the callers do not
  // check.
  std::shared_ptr<platform::Window> build(std::string label, int x = 0, int y = 0) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.x = x;
    spec.y = y;
    spec.focus = false;
    auto w = app_.build_window(spec);
    EXPECT_TRUE(w);
    return w ? *w : nullptr;
  }
  // The desktop lists its windows from front to back, so the last entry is the one behind all
  // others. An empty desktop gives 0, the value used for no window.
  WindowHandle bottom() {
    auto all = desktop().windows();
    return all.empty() ? 0 : all.back().handle;
  }
  // Looks the window up again on each call, so it also works after a rebuild. The cinema window
  // must exist when this is called.
  platform::WindowState cinema() { return app_.window("cinema")->state(); }

  CinemaSteps steps_;
  testing::LogLines log_;
  std::vector<std::string> shown_phone_;
  // Counts requests to start a tracker, not running threads.
  int trackers_started_ = 0;
};

TEST_F(CinemaTest, PhoneSessionPinsThePhoneDownAndGivesItBackAtClose) {
  auto main = build("main");
  auto phone = build("phone");
  // Pinned beforehand so that opening has a pin to take away and closing has one to give back;
  // phone_was_on_top carries it in between.
  ASSERT_TRUE(phone->set_always_on_top(true));
  // The first flag says the source is a screen, the second that the session comes from home. With
  // the second false, the id "window:1" is not used.
  ASSERT_TRUE(cinema_open(app_, true, false, std::string("window:1"), steps_));
  EXPECT_EQ(log_.take(), (Lines{"cinema: window created",
                                "cinema: opened (screen source: true, from home: false)"}));
  platform::WindowState c = cinema();
  EXPECT_TRUE(c.visible);
  EXPECT_TRUE(c.capture_excluded);
  EXPECT_TRUE(c.always_on_top);
  EXPECT_FALSE(c.decorations);
  EXPECT_TRUE(c.transparent);
  EXPECT_TRUE(c.skip_taskbar);
  EXPECT_FALSE(c.shadow);
  EXPECT_FALSE(c.maximizable);
  EXPECT_FALSE(c.focused);
  EXPECT_EQ(c.title, "UBO");
  EXPECT_EQ(c.url, "http://ubo.localhost/cinema.html");
  EXPECT_EQ(c.width, 380);
  EXPECT_EQ(c.min_width, 240);
  EXPECT_EQ(c.min_height, 120);
  EXPECT_FALSE(phone->state().always_on_top);
  // Losing the pin is not enough: the phone must also go behind every other window, main included.
  EXPECT_EQ(bottom(), phone->state().handle);
  EXPECT_EQ(trackers_started_, 1);
  auto snap = cinema_snapshot();
  EXPECT_TRUE(snap.session_active);
  EXPECT_FALSE(snap.session_from_home);
  EXPECT_TRUE(snap.phone_was_on_top);
  EXPECT_EQ(snap.focus_back_window, 0);  // a phone session raises nothing

  cinema_close(app_, steps_);
  EXPECT_EQ(log_.take(), (Lines{"cinema: closed"}));
  EXPECT_FALSE(cinema().visible);
  EXPECT_TRUE(phone->state().always_on_top);
  // Focus returns to the window the session started from, so the phone gets it and main, checked
  // below, does not.
  EXPECT_TRUE(phone->state().focused);
  EXPECT_EQ(shown_phone_, (Lines{"phone"}));
  EXPECT_FALSE(main->state().focused);
  EXPECT_FALSE(cinema_snapshot().session_active);

  // Closing again does nothing.
  cinema_close(app_, steps_);
  // The first close ended the session, and the log line belongs to ending one, so a second close
  // is silent.
  EXPECT_EQ(log_.take(), Lines{});
}

TEST_F(CinemaTest, HomeSessionRaisesThePickedWindowAndBringsMainBack) {
  auto main = build("main");
  auto phone = build("phone");
  auto w = foreign_window("Video", 900, {0, 0, 800, 600});
  // Starts minimized, so bringing it forward must also restore it.
  w.iconic = true;
  WindowHandle picked = desktop().add_window(w);
  desktop().add_window(foreign_window("Other", 901, {0, 0, 800, 600}));
  // Minimized before the session so that the close has to restore main as well as focus it.
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(cinema_open(app_, false, true, fmt::format("window:{}", picked), steps_));
  EXPECT_EQ(log_.take(), (Lines{"cinema: window created",
                                "cinema: opened (screen source: false, from home: true)"}));
  EXPECT_FALSE(desktop().is_iconic(picked));
  EXPECT_EQ(desktop().foreground(), picked);
  EXPECT_EQ(cinema_snapshot().focus_back_window, picked);
  EXPECT_FALSE(cinema().capture_excluded);
  EXPECT_FALSE(cinema_snapshot().phone_was_on_top);
  EXPECT_FALSE(main->state().capture_excluded);  // a window source leaves main alone

  cinema_close(app_, steps_);
  EXPECT_EQ(log_.take(), (Lines{"cinema: closed"}));
  EXPECT_FALSE(main->state().minimized);
  EXPECT_TRUE(main->state().focused);
  EXPECT_FALSE(phone->state().always_on_top);
  EXPECT_EQ(shown_phone_, Lines{});
  // The focus-back target outlives the session.
  desktop().set_foreground(desktop().windows().back().handle);
  // Another window has just been put in front, so finding the picked one there again is the work
  // of this call.
  cinema_focus_back(app_, steps_);
  EXPECT_EQ(desktop().foreground(), picked);
  EXPECT_EQ(log_.take(), Lines{});
}

TEST_F(CinemaTest, PickedSourceIdsThatRaiseNothing) {
  WindowHandle gone = desktop().add_window(foreign_window("Gone", 900, {0, 0, 800, 600}));
  // The handle stays a well-formed number but no longer names a window, which separates "gone"
  // from "has no handle".
  desktop().remove_window(gone);
  WindowHandle refusing = desktop().add_window(foreign_window("Refusing", 900, {0, 0, 800, 600}));
  struct Case {
    std::optional<std::string> id;
    std::string line;
    // The handle the snapshot should hold afterwards. It is 0 unless the id names a living window;
    // a refused raise still keeps the handle, so a later focus-back can try again.
    WindowHandle focus_back;
    // The operation to make fail for this case, or null for none.
    const char* fault = nullptr;
  };
  // The ids fail at three stages. Without the "window:" prefix there is no picked source. With it,
  // the rest must be a whole number: a space, a trailing letter or a bare minus is rejected, and
  // so are twenty nines, which exceed the 64-bit maximum of 18446744073709551615. A leading plus
  // is accepted, so the last case gets as far as the raise itself.
  const Case cases[] = {
      {std::nullopt, "no picked source came with the session, nothing brought forward", 0},
      {"", "no picked source came with the session, nothing brought forward", 0},
      {"window", "no picked source came with the session, nothing brought forward", 0},
      {"tab:123456", "no picked source came with the session, nothing brought forward", 0},
      {"screen", "no picked source came with the session, nothing brought forward", 0},
      {"window:", "picked window has no handle, not raised", 0},
      {"window:-", "picked window has no handle, not raised", 0},
      {"window: 5", "picked window has no handle, not raised", 0},
      {"window:5x", "picked window has no handle, not raised", 0},
      {"window:99999999999999999999", "picked window has no handle, not raised", 0},
      {fmt::format("window:{}", gone), "picked window is gone, not raised", 0},
      {fmt::format("window:+{}", refusing), "could not bring the picked window forward", refusing,
       "desktop.set_foreground"},
  };
  for (const auto& c : cases) {
    // The focus-back window outlives a close, so without this reset one case could pass on the
    // handle left by another.
    reset_cinema_for_testing();
    if (c.fault) app_.inject_fault(c.fault, "refused");
    ASSERT_TRUE(cinema_open(app_, false, true, c.id, steps_));
    Lines lines = log_.take();
    // Stops before the index below, where size() - 2 would wrap around on a shorter list.
    ASSERT_GE(lines.size(), 2u) << c.id.value_or("<none>");
    // The last line is always the "opened" one, so the message sits just before it. Counting from
    // the end also covers the first case, which has an extra "window created" line in front.
    EXPECT_EQ(lines[lines.size() - 2], "cinema: " + c.line) << c.id.value_or("<none>");
    EXPECT_EQ(cinema_snapshot().focus_back_window, c.focus_back) << c.id.value_or("<none>");
    cinema_close(app_, steps_);
    log_.take();
  }
  // With home false the id is never looked at.
  reset_cinema_for_testing();
  // From home, this id would log that the picked window has no handle. The "window created" line
  // is absent too, because closing only hid the window from the earlier cases.
  ASSERT_TRUE(cinema_open(app_, false, false, std::string("window:-"), steps_));
  EXPECT_EQ(log_.take(), (Lines{"cinema: opened (screen source: false, from home: false)"}));
  cinema_close(app_, steps_);
}

TEST_F(CinemaTest, ScreenSourceHidesMainOnlyWhenItMayBeOnThatScreen) {
  // Spans x from -1920 up to 0, directly left of the primary monitor, so its origin differs from
  // the primary's only in x.
  platform::Monitor left{"LEFT", {{-1920, 0}, {1920, 1080}}, {{-1920, 0}, {1920, 1040}}, 1.0};
  app_.set_monitors({platform::default_monitors()[0], left});
  // Gives main something to be behind; with no other window but the cinema, being at the bottom
  // would prove less.
  desktop().add_window(foreign_window("Desktop app", 900, {0, 0, 800, 600}));
  auto main = build("main", 100, 100);  // on the primary monitor at 0, 0
  struct Case {
    std::string id;
    bool hidden;
  };
  // Only the origin is compared, not the size: "0 , 0 ,1,1" still matches the primary monitor,
  // while "0,5,1920,1080" does not, although its size is right. When no origin can be read, main
  // is hidden, since it might be on that screen.
  const Case cases[] = {
      {"screen:0,0,1920,1080", true},
      {"screen: 0 , 0 ,1,1", true},
      {"screen:-1920,0,1920,1080", false},
      {"screen:0,5,1920,1080", false},
      {"screen:", true},
      {"screen:x,0", true},
      {"screen:0", true},
  };
  for (const auto& c : cases) {
    reset_cinema_for_testing();
    // The previous case may have left main at the bottom, so it is brought to the front to make
    // the position below a result of this open.
    desktop().set_foreground(main->state().handle);
    ASSERT_TRUE(cinema_open(app_, true, true, c.id, steps_));
    EXPECT_EQ(main->state().capture_excluded, c.hidden) << c.id;
    // Compares two yes-or-no values, so it also fails when main is sent behind without being
    // expected to.
    EXPECT_EQ(bottom() == main->state().handle, c.hidden) << c.id;
    EXPECT_EQ(cinema_snapshot().main_hidden_from_capture, c.hidden) << c.id;
    cinema_close(app_, steps_);
    EXPECT_FALSE(main->state().capture_excluded) << c.id;
    log_.take();
  }
  // A failing exclusion is logged, and main is sent behind all the same.
  reset_cinema_for_testing();
  // Without a count the fault hits one call. The cinema window's own exclusion uses it up, so
  // main's exclusion succeeds and logs nothing.
  app_.inject_fault("window.capture_exclusion", "denied");
  ASSERT_TRUE(cinema_open(app_, true, true, std::string("screen:0,0,1920,1080"), steps_));
  EXPECT_EQ(log_.take(), (Lines{"cinema: capture exclusion not set to true: denied",
                                "cinema: opened (screen source: true, from home: true)"}));
  cinema_close(app_, steps_);
  log_.take();
  reset_cinema_for_testing();
  // A count of 2 makes both exclusions fail, first the cinema window's and then main's, each with
  // its own log line.
  app_.inject_fault("window.capture_exclusion", "denied", 2);
  ASSERT_TRUE(cinema_open(app_, true, true, std::string("screen:0,0,1920,1080"), steps_));
  EXPECT_EQ(log_.take(), (Lines{"cinema: capture exclusion not set to true: denied",
                                "cinema: main window stays in the capture: denied",
                                "cinema: opened (screen source: true, from home: true)"}));
  EXPECT_EQ(bottom(), main->state().handle);
  // The flag tells whether the exclusion took effect, not whether it was tried.
  EXPECT_FALSE(cinema_snapshot().main_hidden_from_capture);
  // Without a native handle, or when SetWindowPos refuses, main stays where it is.
  cinema_close(app_, steps_);
  log_.take();
}

TEST_F(CinemaTest, WindowsThatCannotBeSentBehindAreLogged) {
  auto phone = build("phone");
  // Fails the step before the move: without a handle there is nothing to position. The session
  // opens all the same.
  app_.inject_fault("window.hwnd", "no handle");
  ASSERT_TRUE(cinema_open(app_, false, false, std::nullopt, steps_));
  EXPECT_EQ(log_.take(),
            (Lines{"cinema: window created", "cinema: phone has no window handle: no handle",
                   "cinema: opened (screen source: false, from home: false)"}));
  cinema_close(app_, steps_);
  log_.take();
  app_.inject_fault("desktop.set_window_pos", "Access is denied.");
  ASSERT_TRUE(cinema_open(app_, false, false, std::nullopt, steps_));
  EXPECT_EQ(log_.take(), (Lines{"cinema: phone not sent behind: Access is denied.",
                                "cinema: opened (screen source: false, from home: false)"}));
  cinema_close(app_, steps_);
}

// The second open differs from the first in every argument, which shows what a running session
// takes over: the capture exclusion follows the new flag, while the origin stays and the picked id
// is not examined.
TEST_F(CinemaTest, AnOpenDuringASessionOnlyReshowsAndResetsTheExclusion) {
  build("phone");
  ASSERT_TRUE(cinema_open(app_, true, false, std::nullopt, steps_));
  log_.take();
  ASSERT_TRUE(app_.window("cinema")->hide());
  ASSERT_TRUE(cinema_open(app_, false, true, std::string("window:1"), steps_));
  EXPECT_EQ(log_.take(), Lines{});
  EXPECT_TRUE(cinema().visible);
  EXPECT_FALSE(cinema().capture_excluded);
  EXPECT_FALSE(cinema_snapshot().session_from_home);
  EXPECT_EQ(trackers_started_, 1);
  cinema_close(app_, steps_);
}

TEST_F(CinemaTest, BuildAndShowFailuresFailTheOpenAndStartNoSession) {
  app_.inject_fault("window.build", "no web view");
  auto failed = cinema_open(app_, false, false, std::nullopt, steps_);
  ASSERT_FALSE(failed);
  // A build failure is both returned and logged, whereas the show failure below is only returned;
  // its log holds just the "window created" line.
  EXPECT_EQ(failed.error(), "no web view");
  EXPECT_EQ(log_.take(), (Lines{"cinema: window build failed: no web view"}));
  app_.inject_fault("window.show", "cannot show");
  auto hidden = cinema_open(app_, false, false, std::nullopt, steps_);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "cannot show");
  EXPECT_EQ(log_.take(), (Lines{"cinema: window created"}));
  // The session begins only after the window could be shown, so a failed open leaves nothing to
  // close.
  EXPECT_FALSE(cinema_snapshot().session_active);
  // A user who closed the window destroyed it: the next open builds it again.
  app_.window("cinema")->destroy();
  ASSERT_TRUE(cinema_open(app_, false, false, std::nullopt, steps_));
  EXPECT_EQ(log_.take(), (Lines{"cinema: window created",
                                "cinema: opened (screen source: false, from home: false)"}));
  // A window that will not hide does not keep the session alive: the failure is logged and the
  // close runs to its end.
  app_.inject_fault("window.hide", "stuck");
  cinema_close(app_, steps_);
  EXPECT_EQ(log_.take(), (Lines{"cinema: could not hide: stuck", "cinema: closed"}));
}

TEST_F(CinemaTest, MainPageReloadEndsOnlyASessionFromHome) {
  auto main = build("main");
  build("phone");
  ASSERT_TRUE(cinema_open(app_, false, false, std::nullopt, steps_));
  log_.take();
  // This session did not come from home, so a reload of the main page must leave it running.
  close_cinema_after_main_reload(app_, steps_);
  EXPECT_EQ(log_.take(), Lines{});
  EXPECT_TRUE(cinema_snapshot().session_active);
  cinema_close(app_, steps_);
  log_.take();
  ASSERT_TRUE(cinema_open(app_, false, true, std::nullopt, steps_));
  // Drops the opening lines, which here include the one about the absent picked source.
  log_.take();
  close_cinema_after_main_reload(app_, steps_);
  EXPECT_EQ(log_.take(),
            (Lines{"cinema: main page reloaded mid-session, the session is gone; closing",
                   "cinema: closed"}));
  EXPECT_FALSE(cinema_snapshot().session_active);
  close_cinema_after_main_reload(app_, steps_);
  EXPECT_EQ(log_.take(), Lines{});
}

TEST_F(CinemaTest, ShowBaseAndFocusBack) {
  auto main = build("main");
  auto phone = build("phone");
  cinema_show_base(app_, steps_);  // outside a session: the phone
  EXPECT_EQ(shown_phone_, (Lines{"phone"}));
  EXPECT_TRUE(phone->state().focused);
  cinema_focus_back(app_, steps_);
  EXPECT_EQ(log_.take(), (Lines{"cinema: no window to hand focus back to"}));

  WindowHandle video = desktop().add_window(foreign_window("Video", 900, {0, 0, 800, 600}));
  ASSERT_TRUE(cinema_open(app_, false, true, fmt::format("window:{}", video), steps_));
  log_.take();
  ASSERT_TRUE(main->minimize());
  cinema_show_base(app_, steps_);  // a session from home: main
  EXPECT_TRUE(main->state().focused);
  EXPECT_FALSE(main->state().minimized);
  // Injected after the open, because the open raises the picked window through the same operation
  // and would have used up the fault.
  app_.inject_fault("desktop.set_foreground", "refused");
  cinema_focus_back(app_, steps_);
  EXPECT_EQ(log_.take(), (Lines{"cinema: could not hand focus back"}));
  cinema_close(app_, steps_);
  log_.take();
  // The remembered handle now names no window, which gives the same line as never having had one.
  desktop().remove_window(video);
  cinema_focus_back(app_, steps_);
  EXPECT_EQ(log_.take(), (Lines{"cinema: no window to hand focus back to"}));
}

TEST_F(CinemaTest, ATrackerThatCannotStartLetsTheNextSessionTry) {
  // A failed start is logged but does not fail the open; the session just runs without a tracker.
  steps_.start_thread = [](std::function<void()>) { return Status{Error{"no threads"}}; };
  ASSERT_TRUE(cinema_open(app_, false, false, std::nullopt, steps_));
  EXPECT_EQ(log_.take(),
            (Lines{"cinema: window created", "cinema: foreground tracker not started: no threads",
                   "cinema: opened (screen source: false, from home: false)"}));
  EXPECT_FALSE(cinema_snapshot().tracker_running);
  cinema_close(app_, steps_);
  steps_.start_thread = [this](std::function<void()>) {
    ++trackers_started_;
    return Status{};
  };
  ASSERT_TRUE(cinema_open(app_, false, false, std::nullopt, steps_));
  // Only the second open reaches the counting starter, so 1 means the failed start was not
  // mistaken for a running tracker.
  EXPECT_EQ(trackers_started_, 1);
  cinema_close(app_, steps_);
  reset_cinema_for_testing();
}

class CinemaTrackerTest : public CinemaTest {
 protected:
  void SetUp() override {
    CinemaTest::SetUp();
    // Must follow the base set-up, which installs the counting starter and would otherwise
    // overwrite this one.
    steps_.start_thread = platform::start_detached_thread;
  }
};

TEST_F(CinemaTrackerTest, RemembersTheLastForeignForegroundWindow) {
  auto main = build("main");
  WindowHandle video = desktop().add_window(foreign_window("Video", 900, {0, 0, 800, 600}));
  ASSERT_TRUE(desktop().set_foreground(video));
  // Read before the open so that the wait asks for a sample taken after it; the count is not
  // assumed to start at 0.
  const std::uint64_t before = cinema_tracker_samples_for_testing();
  ASSERT_TRUE(cinema_open(app_, false, false, std::nullopt, steps_));
  ASSERT_TRUE(wait_for_cinema_tracker_samples_for_testing(before + 1, std::chrono::seconds(5)));
  EXPECT_EQ(cinema_snapshot().focus_back_window, video);
  // A launcher window in front is never remembered: two whole samples see it there (the one
  // under way when it came forward may have looked before).
  ASSERT_TRUE(main->set_focus());
  EXPECT_EQ(desktop().foreground(), main->state().handle);
  // With a count of 10 here, the wait ends at 13: sample 11 may have looked before main came
  // forward, 12 and 13 did not.
  const std::uint64_t focused = cinema_tracker_samples_for_testing();
  ASSERT_TRUE(wait_for_cinema_tracker_samples_for_testing(focused + 3, std::chrono::seconds(5)));
  EXPECT_EQ(desktop().foreground(), main->state().handle);
  EXPECT_EQ(cinema_snapshot().focus_back_window, video);
  cinema_close(app_, steps_);
  ASSERT_TRUE(wait_for_cinema_trackers_for_testing(0, std::chrono::milliseconds(2000)));
  EXPECT_EQ(cinema_snapshot().focus_back_window, video);
}

TEST_F(CinemaTrackerTest, OpenCloseCyclesKeepExactlyOneTrackerWhileActive) {
  build("phone");
  for (int cycle = 0; cycle < 100; ++cycle) {
    ASSERT_TRUE(cinema_open(app_, cycle % 2 == 0, false, std::nullopt, steps_));
    // While a session is active there is exactly one tracker, however the last one ended.
    ASSERT_TRUE(wait_for_cinema_trackers_for_testing(1, std::chrono::seconds(2))) << cycle;
    EXPECT_TRUE(cinema_snapshot().tracker_running) << cycle;
    EXPECT_EQ(cinema_tracker_threads_for_testing(), 1) << cycle;
    // The next cycle opens without waiting, so it can meet a tracker that is still winding down.
    cinema_close(app_, steps_);
  }
  // None 250 ms (and slack) after the last close.
  EXPECT_TRUE(wait_for_cinema_trackers_for_testing(0, std::chrono::milliseconds(250 + 750)));
  EXPECT_FALSE(cinema_snapshot().tracker_running);
}

TEST_F(CinemaTrackerTest, OverlappingOpensAndClosesSettleOnOneTrackerPerSession) {
  build("phone");
  std::thread opener([&] {
    // Results are discarded because they depend on how the two threads interleave; what matters is
    // the state they settle into.
    for (int i = 0; i < 200; ++i) (void)cinema_open(app_, false, false, std::nullopt, steps_);
  });
  for (int i = 0; i < 200; ++i) cinema_close(app_, steps_);
  opener.join();
  // The loops may end with or without a session. Either way one is active after this open, so
  // exactly one tracker is due.
  ASSERT_TRUE(cinema_open(app_, false, false, std::nullopt, steps_));
  EXPECT_TRUE(wait_for_cinema_trackers_for_testing(1, std::chrono::seconds(2)));
  cinema_close(app_, steps_);
  EXPECT_TRUE(wait_for_cinema_trackers_for_testing(0, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace ubo::desktop
