/*
 * Tests a background guard that, while play is wanted and the game's window is in front, closes
 * that window's input method and later gives the saved state back. Requests set what is wanted, a
 * single thread makes repeated passes over the desktop, and a snapshot reports what the passes
 * did. Since the thread acts on its own time, a test changes the simulated desktop, waits for
 * passes to complete and only then looks. The guard's state is shared by the whole process, so
 * each test starts from a reset and ends with the thread gone.
 */
#include "desktop/ime_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/desktop_fixture.h"

namespace ubo::desktop {
namespace {

using platform::ImeWindowState;
using platform::WindowHandle;
using testing::foreign_window;
using Lines = std::vector<std::string>;

// Upper bound for a single wait: a guard that stalls fails the test instead of hanging it.
constexpr auto patience = std::chrono::seconds(5);

// Provides one window the guard should act on and one it should leave alone, both with an open
// input method in state {1, 0x19}, which the log prints as open=1 conv=25.
class ImeGuardTest : public testing::DesktopTest {
 protected:
  void SetUp() override {
    reset_ime_guard_for_testing();
    ImeGuardHooks hooks;
    hooks.log = log_.writer();
    set_ime_guard_hooks_for_testing(hooks);
    // The image is spelled in mixed case on purpose, so the tests using this window also rely on
    // the name being compared without regard to case.
    game_ = add("Don't Starve Together", 700,
                "C:\\Steam\\dontstarve_together\\bin64\\DontStarve_Steam_x64.exe",
                ImeWindowState{1, 0x19});
    other_ = add("Notes", 800, "/usr/bin/notes", ImeWindowState{1, 0x19});
  }
  // The order matters: the thread has to be gone before the state is reset under it, and the hooks
  // are replaced last because they write to log_, which dies with the fixture.
  void TearDown() override {
    stop_ime_guard();
    ASSERT_TRUE(wait_for_ime_guard_threads_for_testing(0, patience));
    reset_ime_guard_for_testing();
    set_ime_guard_hooks_for_testing(ImeGuardHooks{});
  }
  // An empty ime stands for a window that has no input method window at all.
  WindowHandle add(std::string title, std::uint32_t pid, std::string image,
                   std::optional<ImeWindowState> ime) {
    auto w = foreign_window(std::move(title), pid, {0, 0, 800, 600}, std::move(image));
    w.ime = ime;
    return desktop().add_window(std::move(w));
  }
  // Two more passes: one that may have begun before the change, and one after it.
  void settle() {
    // The count is read after the caller's change, which is what makes the second pass certain to
    // see it. A failed assertion here returns only from settle; the calling test goes on.
    std::uint64_t now = ime_guard_passes_for_testing();
    ASSERT_TRUE(wait_for_ime_guard_passes_for_testing(now + 2, patience));
  }
  // The window must exist and have an input method state, since both are dereferenced unchecked.
  ImeWindowState ime_of(WindowHandle h) { return *desktop().window(h)->ime; }
  void set_ime(WindowHandle h, std::optional<ImeWindowState> ime) {
    auto w = *desktop().window(h);
    w.ime = ime;
    desktop().set_window(h, w);
  }

  testing::LogLines log_;
  WindowHandle game_ = 0, other_ = 0;
};

TEST_F(ImeGuardTest, SnapshotBeforeAnyUse) {
  EXPECT_EQ(json::encode_compact(ime_guard_snapshot()),
            R"({"want":"none","holding":false,"gameSeen":false,"switches":0,"lastSwitchMs":null,)"
            R"("lastOpen":0,"lastConv":0,"noImeWindow":0,"unanswered":0})");
}

// Wants are matched exactly, and other text falls back to none, so a misspelt request turns the
// guard off. Images are judged by the last part of the path, after either kind of slash and in any
// letter case; a trailing slash leaves no file name to match.
TEST_F(ImeGuardTest, WantTexts) {
  const std::pair<const char*, ImeWant> cases[] = {
      {"play", ImeWant::play}, {"typing", ImeWant::typing}, {"none", ImeWant::none},
      {"Play", ImeWant::none}, {"", ImeWant::none},         {"play ", ImeWant::none}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ime_want_from_text(text), want) << text;
  for (const char* image :
       {"C:\\x\\dontstarve_steam.exe", "/x/DONTSTARVE_RAIL.EXE", "dontstarve_steam_x64.exe"})
    EXPECT_TRUE(is_dont_starve_image(image)) << image;
  for (const char* image :
       {"C:\\x\\dontstarve_steam.exe.bak", "/x/dontstarve.exe", "/x/dontstarve_steam_x64.exe/"})
    EXPECT_FALSE(is_dont_starve_image(image)) << image;
}

// The game is known by each of the images it ships as (Steam's 64-bit and 32-bit builds and
// the Rail one), in any letter case and below any folder: in front while in play, each has
// its input method switched to English. Its dedicated server's image is not the game.
TEST_F(ImeGuardTest, EachOfTheGamesImagesIsSwitchedInPlay) {
  struct Case {
    const char* image;
    bool game;
  };
  const Case cases[] = {
      {"D:\\Steam\\steamapps\\common\\Don't Starve Together\\bin64\\dontstarve_steam_x64.exe",
       true},
      {"D:\\Steam\\steamapps\\common\\Don't Starve Together\\bin\\dontstarve_steam.exe", true},
      {"E:\\WeGame\\dst\\bin\\dontstarve_rail.exe", true},
      {"/games/dst/bin64/DONTSTARVE_STEAM_X64.EXE", true},
      {"/games/dst/bin/DontStarve_Steam.exe", true},
      {"/games/dst/bin/DontStarve_Rail.exe", true},
      {"D:\\Steam\\dst\\bin64\\dontstarve_dedicated_server_nullrenderer_x64.exe", false},
  };
  set_ime_guard(desktop(), ImeWant::play);
  std::uint32_t pid = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    WindowHandle window = add("Don't Starve Together", ++pid, c.image, ImeWindowState{1, 0x19});
    desktop().set_foreground(window);
    // The guard has to see each window in front before the next one replaces it, or its switch
    // would be missed.
    settle();
    EXPECT_EQ(ime_of(window), c.game ? (ImeWindowState{0, 0}) : (ImeWindowState{1, 0x19}));
  }
  // One switch for each of the six rows marked true. Giving a window its old state back when the
  // next one comes to the front is not counted.
  EXPECT_EQ(ime_guard_snapshot().switches, 6u);
}

// One continuous story: the counters, the saved state and the thread carry over from step to step,
// so a step cannot be moved or dropped without changing the expectations after it.
TEST_F(ImeGuardTest, PlayTypingAndNoneScenario) {
  struct Step {
    std::string name;
    std::function<void()> act;
    ImeGuardSnapshot want;  // last_switch_ms compared for presence only
    Lines lines;
    ImeWindowState game_ime;
    bool thread_after = true;  // a guard thread runs after the step, so passes can be awaited
  };
  // Builds the expected snapshot. The 0 in last_switch_ms only says that a time is present, and
  // the two failure counters keep their defaults, so a stray count fails the comparison.
  auto snap = [](std::string want, bool holding, bool seen, std::uint32_t switches, bool switched,
                 std::uint64_t open, std::uint64_t conv) {
    ImeGuardSnapshot s;
    s.want = std::move(want);
    s.holding = holding;
    s.game_seen = seen;
    s.switches = switches;
    if (switched) s.last_switch_ms = 0;
    s.last_open = open;
    s.last_conv = conv;
    return s;
  };
  std::vector<Step> steps = {
      {"play, another program in front",
       [&] {
         desktop().set_foreground(other_);
         set_ime_guard(desktop(), ImeWant::play);
       },
       snap("play", false, false, 0, false, 0, 0),
       {"ime: guard on"},
       {1, 0x19}},
      {"the game comes to the front, open in native mode",
       [&] { desktop().set_foreground(game_); },
       snap("play", true, true, 1, true, 1, 25),
       {"ime: switched to English (was open=1 conv=25)"},
       {0, 0}},
      {"the player reopens it: closed again, no line",
       [&] {
         // The reopened state {1, 0x08} shows up in the snapshot as the last one seen, but it does
         // not replace the saved state: the next step expects {1, 0x19} back. Only a thread's
         // first switch is logged, hence no line here.
         set_ime(game_, ImeWindowState{1, 0x08});
       },
       snap("play", true, true, 2, true, 1, 8),
       {},
       {0, 0}},
      {"another window in front: the saved state goes back",
       [&] { desktop().set_foreground(other_); },
       snap("play", false, true, 2, true, 1, 8),
       {},
       {1, 0x19}},
      {"play twice: one line, one thread",
       [&] { set_ime_guard(desktop(), ImeWant::play); },
       snap("play", false, true, 2, true, 1, 8),
       {},
       {1, 0x19}},
      {"the game again, then typing: given back, nothing switched",
       [&] {
         // Bringing the game forward and waiting makes the third switch happen. Without the wait,
         // typing could arrive first and the count would stay at 2.
         desktop().set_foreground(game_);
         settle();
         set_ime_guard(desktop(), ImeWant::typing);
       },
       snap("typing", false, true, 3, true, 1, 25),
       {},
       {1, 0x19}},
      {"none: guard off, the thread ends",
       [&] {
         set_ime_guard(desktop(), ImeWant::none);
         // With the thread gone no further passes come, so this step waits for the end here and
         // sets thread_after to false; settle would run into its time limit.
         ASSERT_TRUE(wait_for_ime_guard_threads_for_testing(0, patience));
       },
       snap("none", false, true, 3, true, 1, 25),
       {"ime: guard off"},
       {1, 0x19},
       false},
      {"play again: a new thread whose first switch is logged",
       [&] { set_ime_guard(desktop(), ImeWant::play); },
       snap("play", true, true, 4, true, 1, 25),
       {"ime: guard on", "ime: switched to English (was open=1 conv=25)"},
       {0, 0}},
      {"an already closed input method is held, not switched, and given back as it was",
       [&] {
         // The other window comes first so that the guard gives back what it holds. Set earlier,
         // the new state {0, 0x19} could be overwritten by that give-back. When the game returns,
         // its input method is already closed, so the guard holds it without a switch and the
         // count stays at 4.
         desktop().set_foreground(other_);
         settle();
         set_ime(game_, ImeWindowState{0, 0x19});
         desktop().set_foreground(game_);
       },
       snap("play", true, true, 4, true, 1, 25),
       {},
       {0, 0x19}},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    if (step.thread_after) settle();
    ImeGuardSnapshot got = ime_guard_snapshot();
    EXPECT_EQ(got.last_switch_ms.has_value(), step.want.last_switch_ms.has_value());
    // The time itself varies from run to run, so it is copied over after its presence has been
    // compared, and the rest can be checked as a whole.
    got.last_switch_ms = step.want.last_switch_ms;
    EXPECT_EQ(got, step.want);
    // Taking the lines also empties the log, so each step sees only what it caused.
    EXPECT_EQ(log_.take(), step.lines);
    EXPECT_EQ(ime_of(game_), step.game_ime);
    EXPECT_EQ(ime_of(other_), (ImeWindowState{1, 0x19}));  // another program's is never touched
    EXPECT_LE(ime_guard_threads_for_testing(), 1);
  }
}

TEST_F(ImeGuardTest, MissingAndHungInputMethodWindowsAreCounted) {
  set_ime(game_, std::nullopt);
  desktop().set_foreground(game_);
  set_ime_guard(desktop(), ImeWant::play);
  settle();
  settle();
  auto s = ime_guard_snapshot();
  // The two settles wait for at least four passes, and a window without an input method adds to
  // the counter again and again instead of only once.
  EXPECT_GE(s.no_ime_window, 3u);
  EXPECT_TRUE(s.game_seen);
  EXPECT_FALSE(s.holding);
  // The third field makes the input method window stop answering. Its state cannot be read then,
  // so there is nothing to hold and nothing is switched.
  set_ime(game_, ImeWindowState{1, 0x19, true});
  settle();
  s = ime_guard_snapshot();
  EXPECT_GE(s.unanswered, 1u);
  EXPECT_EQ(s.switches, 0u);
  EXPECT_FALSE(s.holding);
  // A message that times out once costs one pass, then the window is switched.
  set_ime(game_, ImeWindowState{1, 0x19});
  app_.inject_fault("desktop.ime_message", "timed out");
  settle();
  settle();
  EXPECT_EQ(ime_guard_snapshot().switches, 1u);
  EXPECT_EQ(ime_of(game_), (ImeWindowState{0, 0}));
}

// Here the give-back happens inside stop_ime_guard itself, on the caller's thread, and not in a
// later pass. Holding is asserted first, because otherwise there would be nothing to give back.
TEST_F(ImeGuardTest, ExitWhileHeldGivesBackAtOnce) {
  desktop().set_foreground(game_);
  set_ime_guard(desktop(), ImeWant::play);
  settle();
  ASSERT_TRUE(ime_guard_snapshot().holding);
  stop_ime_guard();
  // No pass is waited for: the saved state is back when the hook returns.
  EXPECT_EQ(ime_of(game_), (ImeWindowState{1, 0x19}));
  EXPECT_FALSE(ime_guard_snapshot().holding);
  EXPECT_EQ(ime_guard_snapshot().want, "none");
  ASSERT_TRUE(wait_for_ime_guard_threads_for_testing(0, patience));
  // Stopping at exit writes no "guard off" line, unlike a request for none.
  EXPECT_EQ(log_.take(), (Lines{"ime: guard on", "ime: switched to English (was open=1 conv=25)"}));
}

TEST_F(ImeGuardTest, OnceTheExitHookReturnsTheEndingThreadNoLongerReachesTheDesktop) {
  // The desktop may be gone after the exit hook: the thread that ends afterwards must not
  // ask it anything. A pending fault on the first question it would ask shows whether it did.
  desktop().set_foreground(game_);
  // Whether an ending thread asks once more depends on timing, so a single round could pass by
  // luck. Twenty rounds make a late question much more likely to be caught.
  for (int round = 0; round < 20; ++round) {
    set_ime_guard(desktop(), ImeWant::play);
    settle();
    stop_ime_guard();
    // The fault is placed only after the stop has returned, since a pass still running before that
    // may rightly ask for the foreground window and would use it up.
    app_.inject_fault("desktop.foreground", "0");
    ASSERT_TRUE(wait_for_ime_guard_threads_for_testing(0, patience));
    // True means the fault is still there, so nobody asked. Taking it also clears it for the next
    // round.
    EXPECT_TRUE(app_.take_fault("desktop.foreground")) << "round " << round;
  }
}

TEST_F(ImeGuardTest, AThreadThatCannotStartLetsTheNextRequestTry) {
  ImeGuardHooks failing;
  failing.log = log_.writer();
  failing.start_thread = [](std::function<void()>) { return Status{Error{"no threads"}}; };
  set_ime_guard_hooks_for_testing(failing);
  set_ime_guard(desktop(), ImeWant::play);
  EXPECT_EQ(log_.take(), (Lines{"ime: guard on", "ime: guard thread not started: no threads"}));
  EXPECT_EQ(ime_guard_threads_for_testing(), 0);
  ImeGuardHooks working;
  working.log = log_.writer();
  set_ime_guard_hooks_for_testing(working);
  desktop().set_foreground(game_);
  // The want is already play at this point, and repeating it normally starts nothing. It has to
  // start a thread now because the earlier attempt left none running.
  set_ime_guard(desktop(), ImeWant::play);
  ASSERT_TRUE(wait_for_ime_guard_threads_for_testing(1, patience));
  settle();
  EXPECT_EQ(ime_guard_snapshot().switches, 1u);
}

TEST_F(ImeGuardTest, PlayAndNoneStormsRunAtMostOneGuardThread) {
  desktop().set_foreground(game_);
  std::atomic<bool> stop{false};
  std::atomic<int> most{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      int n = ime_guard_threads_for_testing();
      // Raises the maximum without losing a larger value: a failed exchange reloads seen, and the
      // loop ends once n is no longer greater.
      for (int seen = most.load(); n > seen && !most.compare_exchange_weak(seen, n);) {
      }
      std::this_thread::yield();
    }
  });
  // The seeds shift the two callers against each other: at the same i one asks for none while the
  // other asks for play, so starting and ending overlap.
  auto storm = [&](int seed) {
    for (int i = 0; i < 500; ++i)
      set_ime_guard(desktop(), (i + seed) % 3 == 0
                                   ? ImeWant::none
                                   : ((i + seed) % 3 == 1 ? ImeWant::play : ImeWant::typing));
  };
  std::thread a(storm, 0), b(storm, 1);
  a.join();
  b.join();
  // Sent after both storms have joined, so this request is the last one and decides the final
  // state.
  set_ime_guard(desktop(), ImeWant::play);
  settle();
  EXPECT_EQ(ime_guard_threads_for_testing(), 1);
  EXPECT_TRUE(ime_guard_snapshot().holding);
  set_ime_guard(desktop(), ImeWant::none);
  ASSERT_TRUE(wait_for_ime_guard_threads_for_testing(0, patience));
  // The watcher keeps sampling until the guard thread has ended, so the maximum covers the
  // shutdown as well.
  stop.store(true);
  watcher.join();
  EXPECT_LE(most.load(), 1);
  EXPECT_FALSE(ime_guard_snapshot().holding);
  // The original state survives the storm. Had a new hold saved the already switched {0, 0}, that
  // would have come back instead.
  EXPECT_EQ(ime_of(game_), (ImeWindowState{1, 0x19}));
}

}  // namespace
}  // namespace ubo::desktop
