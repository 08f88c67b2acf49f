// The typing bar's watcher: its decisions pass by pass against the desktop model, and its
// thread (started once, woken by hand-overs, blocking with nothing to watch, joined at exit).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/desktop_fixture.h"
#include "desktop/typing_bar.h"

namespace ubo::desktop {
namespace {

using platform::ScreenRect;
using platform::WindowHandle;
using testing::foreign_window;
using Lines = std::vector<std::string>;

// An upper limit for waits on the watcher thread. They return as soon as their condition holds, so
// a passing test does not spend it.
constexpr auto patience = std::chrono::seconds(5);
const BoxRect box{765, 1000, 390, 44, 1920, 1080};
const char* const game_image = "C:\\Program Files\\EA\\The Sims 3\\Game\\Bin\\TS3W.exe";

// Gives each test a game window in front, a second program's window, and collectors for events and
// log lines. Tests either drive a TypingBarWatch pass by pass on their own thread or start the
// real watcher through sims3_typing_rect; the second kind has to wait for events or finished
// passes before looking at results.
class TypingBarTest : public testing::DesktopTest {
 protected:
  void SetUp() override {
    // The watcher thread emits events too, hence the mutex around the list and the signal for a
    // test waiting in next_event.
    app_.set_event_sink(
        [this](std::string_view target, std::string_view event, std::string_view payload) {
          std::lock_guard lock(events_mutex_);
          events_.push_back(fmt::format("{} {} {}", target, event, payload));
          events_changed_.notify_all();
        });
    fresh_start();
  }
  // Every value back to its start, no bar window, and the game in front again.
  void fresh_start() {
    // The typing bar's state and hooks live outside the fixture, so they have to be reset before a
    // test or a table row can start afresh.
    reset_typing_bar_for_testing();
    TypingBarHooks hooks;
    hooks.log = log_.writer();
    set_typing_bar_hooks(hooks);
    if (auto w = app_.window(typing_bar_label)) w->destroy();
    desktop().remove_window(game_);
    desktop().remove_window(other_);
    // Lines and events are emptied after the old windows are gone, so that whatever their removal
    // caused is not counted against the new run.
    log_.take();
    take_events();
    // The worked example: the client area at (100, 50), 1600 x 900.
    auto game = foreign_window("The Sims 3", 3300, {92, 20, 1616, 938}, game_image);
    // The client area is set apart from the outer rectangle, which is larger by borders and title.
    // A bar placed by the outer rectangle would land somewhere else and fail the checks.
    game.client = ScreenRect{100, 50, 1600, 900};
    game_ = desktop().add_window(game);
    other_ = desktop().add_window(foreign_window("Notes", 4400, {0, 0, 800, 600}));
    // Done last, after the second window has been added, so that the game is surely the one in
    // front.
    ASSERT_TRUE(desktop().set_foreground(game_));
  }
  // The hooks write into log_ and the watcher works on app_, and both go away with the fixture, so
  // the reset has to come before their destruction.
  void TearDown() override { reset_typing_bar_for_testing(); }

  // Creates the bar directly, without the command, so no watcher thread runs beside the passes
  // made by hand. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  WindowHandle bar() {
    auto handle = create_typing_bar_window(app_);
    EXPECT_TRUE(handle) << handle.error();
    return handle ? *handle : 0;
  }
  // The bar window must exist, as the result of the lookup is used unchecked.
  platform::WindowState bar_state() { return app_.window(typing_bar_label)->state(); }
  ScreenRect bar_place() {
    auto s = bar_state();
    return {s.x, s.y, s.width, s.height};
  }
  // Edits a copy and stores it back, leaving the other properties as they were. The game window
  // must still exist.
  void change_game(const std::function<void(platform::DesktopWindow&)>& change) {
    auto w = *desktop().window(game_);
    change(w);
    desktop().set_window(game_, w);
  }
  Lines take_events() {
    // Emptying the list with each call means that a check sees just the events since the previous
    // one.
    std::lock_guard lock(events_mutex_);
    return std::exchange(events_, {});
  }
  // Waits for the next event and takes it.
  std::string next_event() {
    std::unique_lock lock(events_mutex_);
    if (!events_changed_.wait_for(lock, patience, [this] { return !events_.empty(); }))
      return "<none>";
    std::string e = events_.front();
    events_.erase(events_.begin());
    return e;
  }

  // One more finished pass of a watcher that has something to watch: the pass that sent the
  // last event has ended then.
  void settle() {
    // A pass emits its event before it writes the "bar shown" line, so a test that read the log
    // straight after next_event could miss that line.
    ASSERT_TRUE(
        wait_for_typing_bar_passes_for_testing(typing_bar_passes_for_testing() + 1, patience));
  }

  testing::LogLines log_;
  std::mutex events_mutex_;
  std::condition_variable events_changed_;
  Lines events_;
  WindowHandle game_ = 0, other_ = 0;
};

// Target, event and payload, joined as the event sink in SetUp joins them.
const std::string shown_true = "sims3-typing typing-bar-shown true";
const std::string shown_false = "sims3-typing typing-bar-shown false";

TEST_F(TypingBarTest, ShowsOverTheGameMovesOnlyWhenThePlacementChangesAndHidesForAnotherProgram) {
  // The watch remembers between passes whether the bar is shown and where, so one object has to
  // live through the whole sequence.
  TypingBarWatch watch(log_.writer());
  const WindowHandle b = bar();
  EXPECT_EQ(log_.take(), Lines{"typing: bar window created"});
  EXPECT_FALSE(bar_state().visible);
  EXPECT_FALSE(sims3_typing_shown());

  watch.pass(app_, box, b);
  EXPECT_TRUE(watch.shown());
  EXPECT_TRUE(sims3_typing_shown());
  EXPECT_TRUE(bar_state().visible);
  EXPECT_TRUE(bar_state().always_on_top);
  EXPECT_EQ(bar_place(), (ScreenRect{738, 883, 325, 37}));
  EXPECT_EQ(desktop().foreground(), game_);  // the keyboard stays with the game
  EXPECT_EQ(take_events(), Lines{shown_true});
  EXPECT_EQ(log_.take(), Lines{"typing: bar shown at 738,883 325x37"});
  // The number of SetWindowPos calls is the evidence that an unchanged placement costs no call.
  const int calls = desktop().set_window_pos_calls();

  watch.pass(app_, box, b);  // nothing changed: no call
  EXPECT_EQ(desktop().set_window_pos_calls(), calls);
  change_game([](platform::DesktopWindow& w) { w.client = ScreenRect{0, 0, 1920, 1080 - 30}; });
  watch.pass(app_, box, b);
  EXPECT_EQ(desktop().set_window_pos_calls(), calls + 1);
  // The client area is now 1920 x 1050, so x and the width stay as given, the top is 1000 * 1050 /
  // 1080 = 972.2 and the height 44 * 1050 / 1080 = 42.8, rounded to 43. A move sends no event.
  EXPECT_EQ(bar_place(), (ScreenRect{765, 972, 390, 43}));
  EXPECT_EQ(take_events(), Lines{});

  ASSERT_TRUE(desktop().set_foreground(other_));
  watch.pass(app_, box, b);
  EXPECT_FALSE(watch.shown());
  EXPECT_FALSE(sims3_typing_shown());
  EXPECT_FALSE(bar_state().visible);
  EXPECT_EQ(take_events(), Lines{shown_false});
  watch.pass(app_, box, b);  // hidden stays hidden without a word
  EXPECT_EQ(take_events(), Lines{});

  // Back in front: shown again with a call at the same placement, the line not again.
  ASSERT_TRUE(desktop().set_foreground(game_));
  watch.pass(app_, box, b);
  // One call for the move and one for this showing: hiding made none, and the same placement as
  // before does not spare the call when the bar was hidden.
  EXPECT_EQ(desktop().set_window_pos_calls(), calls + 2);
  EXPECT_EQ(take_events(), Lines{shown_true});
  EXPECT_EQ(log_.take(), Lines{});
}

TEST_F(TypingBarTest, TypingIntoTheBarOrAChildWindowOfTheGameKeepsItShown) {
  TypingBarWatch watch(log_.writer());
  const WindowHandle b = bar();
  watch.pass(app_, box, b);
  ASSERT_TRUE(watch.shown());
  // Clicking into the bar puts the bar in front instead of the game. If that counted as another
  // program, the bar would vanish as soon as someone typed into it.
  ASSERT_TRUE(desktop().set_foreground(b));
  watch.pass(app_, box, b);
  EXPECT_TRUE(watch.shown());
  // The child lies at the corner and is 10 x 10, so a placement computed from it instead of from
  // its root window would be plainly different.
  auto child = foreign_window("", 3300, {0, 0, 10, 10}, game_image);
  child.parent = game_;
  WindowHandle c = desktop().add_window(child);
  ASSERT_TRUE(desktop().set_foreground(c));
  watch.pass(app_, box, b);
  EXPECT_TRUE(watch.shown());
  // Three passes and one event: staying shown is not announced again.
  EXPECT_EQ(take_events(), Lines{shown_true});
  EXPECT_EQ(bar_place(), (ScreenRect{738, 883, 325, 37}));  // over the root, not the child
}

TEST_F(TypingBarTest, EveryReasonToHideHidesAShownBar) {
  struct Case {
    const char* what;
    std::function<void()> change;
    bool with_rect = true;
  };
  // A row changes one thing about a bar that is already shown, and the pass after it must hide the
  // bar. An injected fault is used up by that pass.
  const Case cases[] = {
      {"no rectangle", [] {}, false},
      {"another program", [this] { ASSERT_TRUE(desktop().set_foreground(other_)); }},
      {"nothing in front",
       [this] {
         // Removing the window that is in front leaves none in front, which is how this state is
         // reached.
         ASSERT_TRUE(desktop().set_foreground(other_));
         desktop().remove_window(other_);
       }},
      {"minimised", [this] { change_game([](platform::DesktopWindow& w) { w.iconic = true; }); }},
      {"empty client area",
       [this] {
         change_game([](platform::DesktopWindow& w) { w.client = ScreenRect{100, 50, 0, 900}; });
       }},
      {"client rectangle fails", [this] { app_.inject_fault("desktop.client_rect", "5"); }},
      {"client origin fails", [this] { app_.inject_fault("desktop.client_to_screen", "x"); }},
      {"closed while the bar has the focus",
       [this] {
         // The lambda cannot see the loop's handle, so it asks for the bar again. With the bar in
         // front the game is known from memory alone, and its removal has to be noticed there.
         ASSERT_TRUE(desktop().set_foreground(bar()));
         desktop().remove_window(game_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows close or change the windows, so each needs new ones, together with a new watch
    // below.
    fresh_start();
    TypingBarWatch watch(log_.writer());
    const WindowHandle b = bar();
    watch.pass(app_, box, b);
    ASSERT_TRUE(watch.shown());
    // Drops the event of the showing, so that the one compared below belongs to the hiding.
    take_events();
    c.change();
    watch.pass(app_, c.with_rect ? std::optional<BoxRect>(box) : std::nullopt, b);
    EXPECT_FALSE(watch.shown());
    EXPECT_FALSE(bar_state().visible);
    EXPECT_FALSE(sims3_typing_shown());
    EXPECT_EQ(take_events(), Lines{shown_false});
  }
}

// One watch goes through all the rows, switching between shown and hidden. The log at the end
// therefore also shows that neither line is repeated, though three rows are full screen and three
// are shown.
TEST_F(TypingBarTest, FullScreenHidesUnlessTheWindowHasTheWholeCaption) {
  app_.set_monitors(
      {platform::Monitor{"LEFT", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0},
       platform::Monitor{"RIGHT", {{1920, 0}, {2560, 1440}}, {{1920, 0}, {2560, 1400}}, 1.0}});
  TypingBarWatch watch(log_.writer());
  const WindowHandle b = bar();
  log_.take();
  // The rectangles are position and size: {-8, -8, 1936, 1096} reaches to 1928 and 1088 and so
  // covers the left monitor with 8 to spare on each side.
  struct Case {
    std::uint32_t style;
    ScreenRect rect;
    bool shown;
  } cases[] = {
      {platform::ws_overlappedwindow, {0, 0, 1920, 1080}, true},  // captioned, filling the screen
      {platform::ws_popup, {0, 0, 1920, 1080}, false},            // borderless, covering it
      {platform::ws_popup | platform::ws_border, {-8, -8, 1936, 1096}, false},
      {platform::ws_popup, {0, 0, 1920, 1079}, true},      // a line short
      {platform::ws_popup, {1920, 0, 2560, 1440}, false},  // the nearest screen is the right one
      {platform::ws_popup, {100, 100, 1280, 720}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.style << " " << c.rect.x << "," << c.rect.y);
    change_game([&](platform::DesktopWindow& w) {
      w.style = c.style;
      w.rect = c.rect;
      // The fixture's fixed client area has to go, or it would stay at 1600 x 900 whatever the
      // rectangle. Without it the client area follows rect, as the logged 765,1000 390x44 for the
      // first row shows.
      w.client.reset();
    });
    watch.pass(app_, box, b);
    EXPECT_EQ(watch.shown(), c.shown);
  }
  EXPECT_EQ(log_.take(), (Lines{"typing: bar shown at 765,1000 390x44",
                                "typing: game is fullscreen, bar stays hidden"}));
}

TEST_F(TypingBarTest, AFailingPlacementIsLoggedEachTimeAndTriedAgain) {
  TypingBarWatch watch(log_.writer());
  const WindowHandle b = bar();
  log_.take();
  // The fault text is the Windows error code, here 5 for access denied, and the count makes both
  // of the next passes fail.
  app_.inject_fault("desktop.set_window_pos", "5", 2);
  watch.pass(app_, box, b);
  watch.pass(app_, box, b);
  EXPECT_FALSE(watch.shown());
  EXPECT_FALSE(bar_state().visible);
  EXPECT_EQ(take_events(), Lines{});
  EXPECT_EQ(log_.take(), (Lines{"typing: SetWindowPos failed: Access is denied. (0x00000005)",
                                "typing: SetWindowPos failed: Access is denied. (0x00000005)"}));
  watch.pass(app_, box, b);
  EXPECT_TRUE(watch.shown());
  // The event is held back until a placement has succeeded, so the page is not told of a bar that
  // nobody can see.
  EXPECT_EQ(take_events(), Lines{shown_true});
  EXPECT_EQ(log_.take(), Lines{"typing: bar shown at 738,883 325x37"});

  // While shown a failed move keeps the bar shown and the old placement, and is tried again.
  change_game([](platform::DesktopWindow& w) { w.client = ScreenRect{0, 0, 1920, 1080}; });
  app_.inject_fault("desktop.set_window_pos", "5");
  watch.pass(app_, box, b);
  EXPECT_TRUE(watch.shown());
  EXPECT_EQ(bar_place(), (ScreenRect{738, 883, 325, 37}));
  watch.pass(app_, box, b);
  EXPECT_EQ(bar_place(), (ScreenRect{765, 1000, 390, 44}));
  // The failure is logged, but the successful second try is a plain move and adds no line.
  EXPECT_EQ(log_.take(), Lines{"typing: SetWindowPos failed: Access is denied. (0x00000005)"});

  // A zero result while the last error is 0 is no failure.
  ASSERT_TRUE(desktop().set_foreground(other_));
  // Hiding first forces the next pass to call SetWindowPos. With the bar shown and its placement
  // unchanged there would be no call, and the fault below would not be reached.
  watch.pass(app_, box, b);
  ASSERT_TRUE(desktop().set_foreground(game_));
  take_events();
  app_.inject_fault("desktop.set_window_pos", "0");
  watch.pass(app_, box, b);
  EXPECT_TRUE(watch.shown());
  EXPECT_EQ(take_events(), Lines{shown_true});
  EXPECT_EQ(log_.take(), Lines{});
}

// Telling the page comes after the window is on screen, so a lost event does not undo the showing.
// The order of the two log lines shows that the event is sent before the "bar shown" line is
// written.
TEST_F(TypingBarTest, AFailedEmissionIsLoggedAndTheBarStaysShown) {
  TypingBarWatch watch(log_.writer());
  const WindowHandle b = bar();
  log_.take();
  app_.inject_fault("event.emit", "the page is gone");
  watch.pass(app_, box, b);
  EXPECT_TRUE(watch.shown());
  EXPECT_TRUE(sims3_typing_shown());
  EXPECT_EQ(log_.take(), (Lines{"typing: could not tell the bar page: the page is gone",
                                "typing: bar shown at 738,883 325x37"}));
}

TEST_F(TypingBarTest, TheGameIsKnownByItsImageAndTheVerdictIsKeptPerProcess) {
  TypingBarWatch watch(log_.writer());
  const WindowHandle b = bar();
  // The image cannot be read the first time: not the game, and the verdict stays for that process.
  app_.inject_fault("desktop.open_process", "denied");
  watch.pass(app_, box, b);
  // The fault was spent by the first pass, so reading the image would succeed now. That the bar is
  // still hidden shows the kept verdict.
  watch.pass(app_, box, b);
  EXPECT_FALSE(watch.shown());
  ASSERT_TRUE(desktop().set_foreground(other_));
  // A pass with another process in front replaces the verdict, and so the game's image is read
  // again once it returns.
  watch.pass(app_, box, b);
  ASSERT_TRUE(desktop().set_foreground(game_));
  watch.pass(app_, box, b);
  EXPECT_TRUE(watch.shown());

  const std::pair<const char*, bool> images[] = {{"D:\\Games\\Sims3\\ts3.EXE", true},
                                                 {"/games/TS3W.exe", true},
                                                 {"D:\\Games\\TS3W.exe.bak", false},
                                                 {"D:\\Games\\TS3Wx.exe", false}};
  // Each window gets a process id of its own; with a shared one the verdict of the previous row
  // would be used again.
  std::uint32_t pid = 5000;
  for (const auto& [image, game] : images) {
    SCOPED_TRACE(image);
    WindowHandle w =
        desktop().add_window(foreign_window("The Sims 3", ++pid, {0, 0, 800, 600}, image));
    ASSERT_TRUE(desktop().set_foreground(w));
    watch.pass(app_, box, b);
    EXPECT_EQ(watch.shown(), game);
  }
}

// The game to return to is the one a pass has remembered, so before the first pass the call leaves
// the foreground alone.
TEST_F(TypingBarTest, TypingDoneHandsTheKeyboardBackToTheGameWhileItIsThere) {
  sims3_typing_done();  // nothing remembered: nothing happens
  EXPECT_EQ(desktop().foreground(), game_);
  EXPECT_EQ(log_.take(), Lines{});

  TypingBarWatch watch(log_.writer());
  const WindowHandle b = bar();
  watch.pass(app_, box, b);
  ASSERT_TRUE(desktop().set_foreground(b));
  sims3_typing_done();
  EXPECT_EQ(desktop().foreground(), game_);

  ASSERT_TRUE(desktop().set_foreground(b));
  app_.inject_fault("desktop.set_foreground", "refused");
  // Throws away the lines about creating and showing the bar, leaving room for just the failure.
  log_.take();
  sims3_typing_done();
  EXPECT_EQ(desktop().foreground(), b);
  EXPECT_EQ(log_.take(), Lines{"typing: could not hand focus back to the game"});

  // With the game closed there is nothing to hand the keyboard to. This is not treated as a
  // failure, so no line is logged.
  desktop().remove_window(game_);
  sims3_typing_done();
  EXPECT_EQ(desktop().foreground(), b);
  EXPECT_EQ(log_.take(), Lines{});
}

// The order of the checks matters: an unusable rectangle is refused before a window is built or
// the watcher started.
TEST_F(TypingBarTest, TheCommandRefusesUnusableRectanglesAndBuildsTheWindowOnce) {
  auto refused = sims3_typing_rect(app_, BoxRect{765, 1000, 0, 44, 1920, 1080});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "unusable rect BoxRect { x: 765.0, y: 1000.0, w: 0.0, h: 44.0, ui_w: 1920.0, ui_h: 1080.0 }");
  EXPECT_FALSE(app_.window(typing_bar_label));
  EXPECT_FALSE(typing_bar_watcher_running_for_testing());

  // A first hand-over of no rectangle starts the watcher and builds nothing.
  ASSERT_TRUE(sims3_typing_rect(app_, std::nullopt));
  EXPECT_TRUE(typing_bar_watcher_running_for_testing());
  EXPECT_FALSE(app_.window(typing_bar_label));

  app_.inject_fault("window.build", "no more windows");
  auto failed = sims3_typing_rect(app_, box);
  ASSERT_FALSE(failed);
  // A failed build reaches the caller as an error and is logged as well, and the next hand-over
  // tries again.
  EXPECT_EQ(failed.error(), "no more windows");
  EXPECT_EQ(log_.take(), Lines{"typing: bar build failed: no more windows"});

  // Negative x and y are accepted.
  ASSERT_TRUE(sims3_typing_rect(app_, BoxRect{-20, -5, 390, 44, 1920, 1080}));
  EXPECT_EQ(next_event(), shown_true);
  settle();
  // -20 * 1600 / 1920 is -16.7, rounded to -17, plus 100 = 83. -5 * 900 / 1080 is -4.2, rounded to
  // -4, plus 50 = 46.
  EXPECT_EQ(log_.take(),
            (Lines{"typing: bar window created", "typing: bar shown at 83,46 325x37"}));
  const WindowHandle first = *app_.window(typing_bar_label)->native_handle();
  ASSERT_TRUE(sims3_typing_rect(app_, box));
  // Two passes are needed: the first to finish may have begun with the old rectangle, while the
  // second began after the hand-over.
  ASSERT_TRUE(
      wait_for_typing_bar_passes_for_testing(typing_bar_passes_for_testing() + 2, patience));
  EXPECT_EQ(*app_.window(typing_bar_label)->native_handle(), first);  // the same window
  EXPECT_EQ(bar_place(), (ScreenRect{738, 883, 325, 37}));
  EXPECT_EQ(log_.take(), Lines{});
  // The page draws the bar itself, so the window has no frame, shadow or background of its own. It
  // must not be created focused, or the game would lose the keyboard.
  platform::WindowState s = bar_state();
  EXPECT_TRUE(s.url.ends_with("typing-bar.html")) << s.url;
  EXPECT_EQ(s.title, "UBO");
  EXPECT_TRUE(s.transparent);
  EXPECT_FALSE(s.decorations);
  EXPECT_FALSE(s.shadow);
  EXPECT_TRUE(s.skip_taskbar);
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.focused);
  EXPECT_TRUE(s.always_on_top);
}

TEST_F(TypingBarTest, TheWatcherShowsHidesBlocksWithNothingToWatchAndIsJoinedAtExit) {
  ASSERT_TRUE(sims3_typing_rect(app_, box));
  EXPECT_EQ(next_event(), shown_true);
  settle();
  EXPECT_EQ(log_.take(),
            (Lines{"typing: bar window created", "typing: bar shown at 738,883 325x37"}));
  EXPECT_TRUE(sims3_typing_shown());

  // No hand-over happens here, so the watcher has to notice the change of the foreground window by
  // its own repeated passes.
  ASSERT_TRUE(desktop().set_foreground(other_));
  EXPECT_EQ(next_event(), shown_false);
  ASSERT_TRUE(desktop().set_foreground(game_));
  EXPECT_EQ(next_event(), shown_true);

  // No rectangle: hidden at once, then the watcher waits for the next hand-over.
  ASSERT_TRUE(sims3_typing_rect(app_, std::nullopt));
  EXPECT_EQ(next_event(), shown_false);
  ASSERT_TRUE(wait_for_typing_bar_idle_for_testing(patience));
  // The counter is read after the watcher has gone idle; read earlier, it could still be raised by
  // the pass that hid the bar.
  const std::uint64_t passes = typing_bar_passes_for_testing();
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  // An unchanged count after 350 ms shows that the thread blocks and does not keep polling without
  // a rectangle.
  EXPECT_EQ(typing_bar_passes_for_testing(), passes);
  ASSERT_TRUE(sims3_typing_rect(app_, box));
  EXPECT_EQ(next_event(), shown_true);
  settle();
  EXPECT_GT(typing_bar_passes_for_testing(), passes);
  EXPECT_EQ(log_.take(), Lines{});

  // The user closes the bar: the watcher holds a dead handle until the next rectangle.
  app_.window(typing_bar_label)->destroy();
  // A new client area changes the placement and so forces a call on the dead handle. With the old
  // placement the watcher would make no call and notice nothing.
  change_game([](platform::DesktopWindow& w) { w.client = ScreenRect{0, 0, 1920, 1080}; });
  ASSERT_TRUE(
      wait_for_typing_bar_passes_for_testing(typing_bar_passes_for_testing() + 2, patience));
  Lines lines = log_.take();
  // front() needs a line to be there. How many failures have been logged depends on timing, so
  // just the first is compared.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "typing: SetWindowPos failed: Invalid window handle. (0x00000578)");
  ASSERT_TRUE(sims3_typing_rect(app_, box));
  EXPECT_TRUE(app_.window(typing_bar_label));
  ASSERT_TRUE(
      wait_for_typing_bar_passes_for_testing(typing_bar_passes_for_testing() + 2, patience));
  // The watcher still counted the bar as shown when the new window arrived, yet the new window has
  // to be placed and made visible.
  EXPECT_TRUE(bar_state().visible);
  EXPECT_EQ(bar_place(), (ScreenRect{765, 1000, 390, 44}));

  stop_typing_bar_watcher();
  EXPECT_FALSE(typing_bar_watcher_running_for_testing());
  // After the exit hook a hand-over starts no thread again.
  ASSERT_TRUE(sims3_typing_rect(app_, std::nullopt));
  // The exit is final until a reset: otherwise a late hand-over could leave a thread running while
  // the program shuts down.
  EXPECT_FALSE(typing_bar_watcher_running_for_testing());
}

// The replaced start_thread counts its calls and refuses the first one. The counters are atomic
// because eight threads hand over rectangles at once.
TEST_F(TypingBarTest, OneWatcherForManyHandOversAndAFailedStartIsTriedAgain) {
  std::atomic<int> starts{0};
  std::atomic<bool> refuse{true};
  TypingBarHooks hooks;
  hooks.log = log_.writer();
  hooks.start_thread = [&](std::function<void()> body) -> Result<platform::StackThread> {
    ++starts;
    if (refuse.exchange(false)) return Error{"no threads left"};
    return platform::start_thread_with_stack(1 << 20, std::move(body));
  };
  set_typing_bar_hooks(hooks);
  ASSERT_TRUE(desktop().set_foreground(other_));  // the bar stays hidden throughout
  // The hand-over itself succeeds although no thread could be started; the failure goes to the log
  // and the next hand-over tries again.
  ASSERT_TRUE(sims3_typing_rect(app_, std::nullopt));
  EXPECT_FALSE(typing_bar_watcher_running_for_testing());
  EXPECT_EQ(log_.take(), Lines{"typing: watcher not started: no threads left"});

  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        std::optional<BoxRect> rect;
        // About a third of the calls carry no rectangle, so blocking and waking are mixed with
        // changes of the rectangle.
        if ((i + t) % 3 != 0) rect = BoxRect{765.0 + i, 1000, 390, 44, 1920, 1080};
        ASSERT_TRUE(sims3_typing_rect(app_, rect));
      }
    });
  for (auto& c : callers) c.join();
  // One refused start and one that worked, for 401 hand-overs. A race between the callers would
  // show up here as a third start.
  EXPECT_EQ(starts.load(), 2);
  EXPECT_TRUE(typing_bar_watcher_running_for_testing());
  // The callers also race to build the bar, and a single line means that one window was built.
  EXPECT_EQ(log_.take(), Lines{"typing: bar window created"});
  stop_typing_bar_watcher();
  EXPECT_FALSE(typing_bar_watcher_running_for_testing());
}

TEST_F(TypingBarTest, TheExitHookEndsABlockedWatcherAndOneNeverStarted) {
  stop_typing_bar_watcher();  // nothing runs: nothing to do
  // The stop above also forbids later starts, so without this reset the hand-over below would
  // start no thread.
  reset_typing_bar_for_testing();
  ASSERT_TRUE(sims3_typing_rect(app_, std::nullopt));  // blocks without a time limit
  ASSERT_TRUE(typing_bar_watcher_running_for_testing());
  // The watcher is waiting without a limit, so the stop has to wake it before joining; otherwise
  // this call would not return.
  stop_typing_bar_watcher();
  EXPECT_FALSE(typing_bar_watcher_running_for_testing());
}

}  // namespace
}  // namespace ubo::desktop
