/*
 * Checks the two corrections made to a window's size: repair_window_size gives an unusably small
 * window its default size, and fit_to_work_area shrinks and moves a window into its monitor's work
 * area. Each case opens a window on made-up monitors, may inject a fault, and compares one string
 * holding everything that could have changed. The shared phone_size is part of that result, so it
 * is set back to 410x890 before each case. Resize events are delivered when the loop runs, so
 * outcome runs it before building the string.
 */
#include "shell/window_fit.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/framework/app.h"

namespace ubo::shell {
namespace {

using platform::App;
using platform::Monitor;
using platform::RunEvent;
using platform::Window;

// A screen at (x, y) whose work area starts at the same corner and leaves 40 pixels below.
Monitor screen(std::int32_t x, std::int32_t y, std::uint32_t work_w, std::uint32_t work_h,
               double scale = 1.0) {
  // The full height is 40 more than the work area's, so a fit that used the whole screen would
  // give other numbers: for 728 it would reach 752 instead of 712.
  return Monitor{"DISPLAY1", {{x, y}, {work_w, work_h + 40}}, {{x, y}, {work_w, work_h}}, scale};
}

// Members are destroyed in reverse order, so the window handle is released before the app.
struct Opened {
  std::unique_ptr<App> app;
  std::shared_ptr<Window> window;
};

// A window with the phone's or the main window's declared sizes (logical units), opened on
// the given monitors and then placed at a physical position.
Opened open(std::vector<Monitor> monitors, bool phone, int x, int y) {
  // Uses EXPECT and not ASSERT for its checks, since an ASSERT returns without a value and this
  // function has to return one.
  Opened o{std::make_unique<App>("com.test.fit"), nullptr};
  o.app->set_monitors(std::move(monitors));
  platform::WindowSpec spec;
  spec.label = phone ? "phone" : "main";
  spec.width = phone ? 410 : 1280;
  spec.height = phone ? 890 : 1000;
  spec.min_width = phone ? 300 : 900;
  spec.min_height = phone ? 652 : 600;
  auto w = o.app->build_window(spec);
  EXPECT_TRUE(w) << w.error();
  o.window = *w;
  // Comes after building, so a case can place the window partly or fully outside its monitor.
  EXPECT_TRUE(o.window->set_position(x, y));
  return o;
}

// The window's size, minimum and place, phone_size, the log lines and, once the loop has run,
// the resize events that the requests queued.
std::string outcome(Opened& o, const std::vector<std::string>& log) {
  std::vector<std::string> resized;
  // Installed after the fit has run and still in time, as the events are waiting in the queue. It
  // refers to locals of this function, so it is removed again before they go.
  o.app->set_run_event_handler([&](App&, RunEvent& e) {
    if (e.kind == RunEvent::Kind::window_resized)
      resized.push_back(fmt::format("{}x{}", e.width, e.height));
  });
  // Goes behind the queued resize events, so they are delivered before the loop ends.
  o.app->post([&] { o.app->request_exit(0); });
  o.app->run();
  o.app->set_run_event_handler(nullptr);
  auto s = o.window->state();
  auto phone = phone_size.get();
  return fmt::format("{}x{} min {}x{} at ({},{}); phone {}x{}; log [{}]; resized [{}]", s.width,
                     s.height, s.min_width, s.min_height, s.x, s.y, phone.width, phone.height,
                     fmt::join(log, " | "), fmt::join(resized, " "));
}

class WindowFitTest : public ::testing::Test {
 protected:
  // phone_size is shared by the whole process, so a value left by an earlier test would otherwise
  // show up in this one's result.
  void SetUp() override { phone_size.set({410, 890}); }

  std::vector<std::string> log_;
  base::LogWriter writer_ = [this](std::string_view tag, std::string_view message) {
    log_.push_back(fmt::format("{}: {}", tag, message));
  };
};

// A window is too small below 120 wide or below 260 high, and either is enough: 119x890 and
// 800x259 are repaired, 120x260 is not. The default is in logical units, so at scale 1.5 it
// becomes 410 x 1.5 = 615 by 890 x 1.5 = 1335. A minimised window is left alone, but one whose
// minimised state cannot be read is treated as not minimised.
TEST_F(WindowFitTest, RepairGivesTooSmallWindowsTheirDefaultSize) {
  struct Case {
    std::string name;
    int width, height;
    bool minimized;
    std::string fault;  // a window query or request that fails
    double scale;
    bool repaired;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"narrow", 119, 890, false, "", 1, true,
       "410x890; log [window: phone came up at 119x890, back to default]"},
      {"short", 800, 259, false, "", 1, true,
       "410x890; log [window: phone came up at 800x259, back to default]"},
      {"usable", 120, 260, false, "", 1, false, "120x260; log []"},
      {"flat", 410, 120, false, "", 1, true,
       "410x890; log [window: phone came up at 410x120, back to default]"},
      {"minimised", 100, 100, true, "", 1, false, "100x100; log []"},
      {"minimised unknown", 100, 100, true, "window.is_minimized", 1, true,
       "410x890; log [window: phone came up at 100x100, back to default]"},
      {"size unreadable", 100, 100, false, "window.inner_size", 1, false, "100x100; log []"},
      {"size refused", 100, 100, false, "window.set_size", 1, true,
       "100x100; log [window: phone came up at 100x100, back to default]"},
      {"scale 1.5", 100, 100, false, "", 1.5, true,
       "615x1335; log [window: phone came up at 100x100, back to default]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    App app("com.test.fit");
    app.set_monitors({screen(0, 0, 1920, 1040, c.scale)});
    platform::WindowSpec spec;
    spec.label = "phone";
    auto w = app.build_window(spec);
    ASSERT_TRUE(w);
    Window& window = **w;
    ASSERT_TRUE(window.set_size(c.width, c.height));
    if (c.minimized) {
      ASSERT_TRUE(window.minimize());
    }
    // Injected after the window has its size, so the preparation itself does not fail.
    if (!c.fault.empty()) app.inject_fault(c.fault, "refused");
    // The result says that a repair was called for, not that it worked: with set_size refused it
    // is still true and the log line is still written, while the window stays 100x100.
    EXPECT_EQ(repair_window_size(window, 410, 890, writer_), c.repaired);
    // state() still reports the size when the inner_size query is made to fail, so the outcome can
    // be read in each case.
    auto s = window.state();
    EXPECT_EQ(fmt::format("{}x{}; log [{}]", s.width, s.height, fmt::join(log_, " | ")), c.after);
  }
}

// The target is the work area less 16 physical pixels each way. The phone keeps its aspect: in
// 1366x728 the height allows 712, so the factor is 712 / 890 = 0.8 and the width 410 x 0.8 = 328.
// Main's sides are cut separately, giving 1264x664 in 1280x680.
TEST_F(WindowFitTest, FitShrinksAndMovesWindowsIntoTheWorkArea) {
  struct Case {
    std::string name;
    Monitor monitor;
    bool phone;  // the phone window, fitted with its aspect kept
    int x, y;
    std::string fault;
    std::string after;
  };
  // The place is held so that the target ends inside the work area: x 1200 becomes 1366 - 328 =
  // 1038 and y 100 becomes 728 - 712 = 16. Where the 320 floor is wider than the area, the left
  // edge wins, so x is 10. A minimum above the target is lowered to it, as with 652 to 584 in the
  // 600 high area. At scale 2 the margin stays 16: 700 - 16 = 684.
  const std::vector<Case> cases = {
      {"phone in 1366x728", screen(0, 0, 1366, 728), true, 100, 10, "",
       "328x712 min 300x652 at (100,10); phone 328x712; "
       "log [window: fit to work area 410x890 -> 328x712]; resized [328x712]"},
      {"phone past the right edge", screen(0, 0, 1366, 728), true, 1200, 100, "",
       "328x712 min 300x652 at (1038,16); phone 328x712; "
       "log [window: fit to work area 410x890 -> 328x712]; resized [328x712]"},
      {"phone past the left edge", screen(0, 0, 1366, 728), true, -50, 10, "",
       "328x712 min 300x652 at (0,10); phone 328x712; "
       "log [window: fit to work area 410x890 -> 328x712]; resized [328x712]"},
      {"phone in 400x600 lowers its minimum", screen(0, 0, 400, 600), true, 0, 0, "",
       "269x584 min 269x584 at (0,0); phone 269x584; "
       "log [window: fit to work area 410x890 -> 269x584]; resized [269x584]"},
      {"phone at scale 2", screen(0, 0, 700, 1600, 2), true, 30, 200, "",
       "684x1485 min 600x1304 at (16,115); phone 684x1485; "
       "log [window: fit to work area 820x1780 -> 684x1485]; resized [684x1485]"},
      {"main in 1280x680", screen(0, 0, 1280, 680), false, 0, 0, "",
       "1264x664 min 900x600 at (0,0); phone 410x890; "
       "log [window: fit to work area 1280x1000 -> 1264x664]; resized [1264x664]"},
      {"main on a work area offset by the task bar", screen(100, 40, 1280, 680), false, 0, 900, "",
       "1264x664 min 900x600 at (100,56); phone 410x890; "
       "log [window: fit to work area 1280x1000 -> 1264x664]; resized [1264x664]"},
      {"the 320 floor wider than the work area", screen(10, 0, 300, 728), false, 500, 40, "",
       "320x712 min 320x600 at (10,16); phone 410x890; "
       "log [window: fit to work area 1280x1000 -> 320x712]; resized [320x712]"},
      {"phone that fits is only moved", screen(0, 0, 1920, 1040), true, 1700, 300, "",
       "410x890 min 300x652 at (1510,150); phone 410x890; log []; resized []"},
      {"main the size of the work area is bounded by its target", screen(0, 0, 1280, 1000), false,
       100, 50, "", "1280x1000 min 900x600 at (16,16); phone 410x890; log []; resized []"},
      {"position unreadable", screen(0, 0, 1366, 728), true, 1200, 100, "window.outer_position",
       "328x712 min 300x652 at (1200,100); phone 328x712; "
       "log [window: fit to work area 410x890 -> 328x712]; resized [328x712]"},
      {"size refused", screen(0, 0, 1366, 728), true, 1200, 100, "window.set_size",
       "410x890 min 300x652 at (1038,16); phone 328x712; "
       "log [window: fit to work area 410x890 -> 328x712]; resized []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // An earlier case may have stored its fitted size, and the rows for main expect to see 410x890
    // untouched.
    phone_size.set({410, 890});
    auto o = open({c.monitor}, c.phone, c.x, c.y);
    // Comes after open, which sizes and places the window itself. With set_size refused, the move
    // and the stored phone_size still follow the target.
    if (!c.fault.empty()) o.app->inject_fault(c.fault, "refused");
    fit_to_work_area(*o.window, c.phone, writer_);
    EXPECT_EQ(outcome(o, log_), c.after);
  }
}

// Each case lacks something the fit needs, so it must change nothing: no size, place, log line or
// event.
TEST_F(WindowFitTest, FitLeavesWindowsAloneWithoutAUsableMonitor) {
  struct Case {
    std::string name;
    std::vector<Monitor> monitors;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"no monitor", {}, ""},
      {"work area without width", {screen(0, 0, 0, 728)}, ""},
      {"work area without height", {screen(0, 0, 1366, 0)}, ""},
      {"monitor unreadable", {screen(0, 0, 1366, 728)}, "window.current_monitor"},
      {"size unreadable", {screen(0, 0, 1366, 728)}, "window.outer_size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // Opened on a good monitor first, then the monitors are swapped. The window is too high and
    // too far right for 1366x728, so in the two unreadable cases a fit that went ahead would show
    // in both size and place.
    auto o = open({screen(0, 0, 1920, 1040)}, true, 1200, 100);
    o.app->set_monitors(c.monitors);
    if (!c.fault.empty()) o.app->inject_fault(c.fault, "refused");
    fit_to_work_area(*o.window, true, writer_);
    EXPECT_EQ(outcome(o, log_),
              "410x890 min 300x652 at (1200,100); phone 410x890; log []; resized []");
  }
}

// Guards against two mistakes: delivering the event inside fit_to_work_area, where a handler
// taking the phone_size lock could block on it, and storing the new size too late, so that the
// handler would read the old one.
TEST_F(WindowFitTest, TheResizeEventWaitsForTheLoopAndFindsPhoneSizeStored) {
  auto o = open({screen(0, 0, 1366, 728)}, true, 0, 0);
  std::vector<PhoneSize> seen;
  o.app->set_run_event_handler([&](App&, RunEvent& e) {
    // The resize rule of the run events holds the lock for its whole rule.
    if (e.kind == RunEvent::Kind::window_resized)
      phone_size.with([&](PhoneSize& size) { seen.push_back(size); });
  });
  // Called without a log writer, which is optional.
  fit_to_work_area(*o.window, true);
  // Nothing has arrived although the resize has been requested, so delivery is left to the loop.
  EXPECT_TRUE(seen.empty());
  o.app->post([&] { o.app->request_exit(0); });
  o.app->run();
  // One event, and the handler already found 328x712 and not the 410x890 set at the start.
  EXPECT_EQ(seen, (std::vector<PhoneSize>{{328, 712}}));
}

}  // namespace
}  // namespace ubo::shell
