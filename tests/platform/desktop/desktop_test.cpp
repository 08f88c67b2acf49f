/*
 * Checks the desktop window model behind an App, where windows added by hand share one z-ordered
 * list with the windows the framework builds. Adding a DesktopWindow gives a handle, and the
 * queries and placement calls then go through that handle. A framework window can be reached both
 * by its handle and by its Window object, and the tests change it one way and read it back the
 * other. Picking a monitor for a rectangle and turning JSON members into a window are tested
 * without an App.
 */
#include "platform/desktop/desktop.h"

#include <gtest/gtest.h>

#include "platform/desktop/desktop_actions.h"
#include "platform/framework/app.h"
#include "platform/system/this_process.h"

namespace ubo::platform {
namespace {

// One z-order runs through the whole test, so the steps can't be reordered: each expectation
// builds on the windows added, moved or focused before it.
TEST(DesktopModel, WindowsInZOrderWithTheLauncherOwnAndTopmostBand) {
  App app("com.ubo.launcher");
  Desktop& d = app.desktop();
  WindowSpec spec;
  spec.label = "main";
  spec.title = "UBO";
  auto main = app.build_window(spec);
  ASSERT_TRUE(main);
  DesktopWindow w;
  Paint paint;
  // The "client" member gives only an origin, so the client size has to come from the window's own
  // width and height.
  auto members = json::parse(
      R"({"title":"Video","pid":77,"image":"/opt/v","x":-5,"y":6,"width":300,"height":200,"client":{"x":0,"y":30},)"
      R"("topmost":true,"fill":"#102030"})");
  ASSERT_TRUE(apply_window_members(*members, w, paint));
  EXPECT_EQ(paint.fill, 0x102030u);
  // The origin is the given 0,30 as it stands: the window's x of -5 and y of 6 are not added to
  // it.
  EXPECT_EQ(w.client_rect(), (ScreenRect{0, 30, 300, 200}));
  WindowHandle video = d.add_window(w, paint);
  // Added after the video window, yet listed behind it, because the topmost band comes before
  // insertion order. It still lands in front of "main", which was built first.
  WindowHandle plain = d.add_window(DesktopWindow{});

  auto all = d.windows();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].handle, video);  // the topmost band first
  EXPECT_EQ(all[1].handle, plain);
  EXPECT_EQ(all[2].label, "main");
  EXPECT_EQ(all[2].pid, current_process_id());
  EXPECT_EQ(all[2].title, u"UBO");
  EXPECT_EQ(d.process_image(77), std::optional<std::string>("/opt/v"));
  // Asked by handle, the client area is reported in its own coordinates, so the origin is 0,0 and
  // the 0,30 offset is gone.
  EXPECT_EQ(d.client_rect(video), (ScreenRect{0, 0, 300, 200}));

  // Sent to the bottom, a topmost window loses its place in the band.
  ASSERT_TRUE(d.send_to_bottom(video));
  all = d.windows();
  EXPECT_EQ(all.back().handle, video);
  EXPECT_FALSE(all.back().topmost);
  // The launcher's window follows its framework state.
  ASSERT_TRUE((*main)->set_always_on_top(true));
  EXPECT_EQ(d.windows().front().label, "main");
  ASSERT_TRUE((*main)->set_focus());
  ASSERT_TRUE(d.set_foreground(plain));
  EXPECT_EQ(d.foreground(), plain);
  // Bringing another window forward must also clear the focus in the framework's state, or the two
  // views of the same window would disagree.
  EXPECT_FALSE((*main)->state().focused);
  ASSERT_TRUE((*main)->set_focus());
  EXPECT_EQ(d.foreground(), (*main)->state().handle);
  EXPECT_TRUE((*main)->state().focused);

  Bitmap b = Desktop::make_bitmap(2, 1);
  ASSERT_TRUE(d.print_window(video, b, true));
  // Pixels are stored blue first: the fill 0x102030 has red 0x10, green 0x20 and blue 0x30, so
  // byte 0 is 0x30 and byte 2 is 0x10.
  EXPECT_EQ(b.bgra[0], 0x30);
  EXPECT_EQ(b.bgra[2], 0x10);
  EXPECT_TRUE(d.remove_window(video));
  EXPECT_FALSE(d.is_window(video));
  EXPECT_FALSE(d.print_window(video, b, false));
  (*main)->destroy();
  // With the video window removed and "main" destroyed, only the plain window is left.
  EXPECT_EQ(d.windows().size(), 1u);

  // One wrong member is enough to refuse the object: a colour without its "#", a number for a
  // flag, a fraction for a coordinate, a negative process id.
  for (const char* bad :
       {R"({"fill":"102030"})", R"({"visible":1})", R"({"x":1.5})", R"({"pid":-1})"}) {
    DesktopWindow w2;
    Paint p2;
    EXPECT_FALSE(apply_window_members(*json::parse(bad), w2, p2)) << bad;
  }
}

TEST(DesktopModel, NearestMonitorSharesTheMostAreaElseIsClosest) {
  const std::vector<Monitor> screens = {
      Monitor{"LEFT", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0},
      Monitor{"RIGHT", {{1920, 0}, {1280, 1024}}, {{1920, 0}, {1280, 1024}}, 1.0},
  };
  // The shares follow from the border at x 1920. A rectangle from 1800 to 2600 has 120 columns on
  // the left and 680 on the right; one from 1520 to 2320 has 400 on each. In the last case x plus
  // width is far above the 32-bit range, so the edge must be computed in a wider type or it would
  // wrap.
  struct Case {
    PhysicalRect rect;
    const char* monitor;
  } cases[] = {
      {{{100, 100}, {800, 600}}, "LEFT"},
      {{{1800, 100}, {800, 600}}, "RIGHT"},  // most of it on the right
      {{{1520, 100}, {800, 600}}, "LEFT"},   // equal shares: the first
      {{{4000, 10}, {100, 100}}, "RIGHT"},   // off every screen: the closest
      {{{-900, 2000}, {100, 100}}, "LEFT"},
      {{{2100, 200}, {0, 0}}, "RIGHT"},                 // an empty rectangle on a screen
      {{{2147483000, 0}, {4000000000u, 10}}, "RIGHT"},  // far edges beyond 32 bits
  };
  for (const auto& c : cases) {
    auto m = monitor_nearest(screens, c.rect);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, c.monitor) << c.rect.position.x << "," << c.rect.position.y;
  }
  EXPECT_FALSE(monitor_nearest({}, {{0, 0}, {10, 10}}));
  // monitor_holding falls back to the primary screen where the nearest rule does not.
  EXPECT_EQ(monitor_holding(screens, 4000, 10)->name, "LEFT");
}

TEST(DesktopModel, RootStyleClientOriginAndTheTopmostPlacement) {
  App app("com.ubo.launcher");
  Desktop& d = app.desktop();
  DesktopWindow game;
  game.pid = 33;
  game.rect = {92, 20, 1616, 938};
  game.client = ScreenRect{100, 50, 1600, 900};
  WindowHandle top = d.add_window(game);
  DesktopWindow child;
  child.parent = top;
  child.pid = 33;
  WindowHandle inner = d.add_window(child);
  DesktopWindow grandchild;
  grandchild.parent = inner;
  WindowHandle deepest = d.add_window(grandchild);
  EXPECT_EQ(d.root_window(deepest), top);
  EXPECT_EQ(d.root_window(top), top);
  // An unknown handle gives 0, not the handle itself, which is what a top-level window returns.
  EXPECT_EQ(d.root_window(0x7777), 0);
  auto listed = d.enum_windows();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<WindowHandle>{top});  // child windows are not top-level

  EXPECT_EQ(d.window_style(top), ws_overlappedwindow);
  EXPECT_EQ(d.window_style(0x7777), 0u);
  // The point is moved in place by the client origin, not the frame's: 1600 + 100 = 1700 and 900 +
  // 50 = 950.
  std::int32_t x = 1600, y = 900;
  ASSERT_TRUE(d.client_to_screen(top, x, y));
  EXPECT_EQ(x, 1700);
  EXPECT_EQ(y, 950);
  app.inject_fault("desktop.client_to_screen", "x");
  EXPECT_FALSE(d.client_to_screen(top, x, y));

  ScreenRect client;
  EXPECT_FALSE(d.get_client_rect(top, client).failed());
  EXPECT_EQ(client, (ScreenRect{0, 0, 1600, 900}));
  // A zero result is a failure only together with a nonzero last error. The text "0" therefore
  // gives zero without failing, a number becomes the last error, and text that is no number
  // becomes 0x80004005.
  struct Fault {
    const char* text;
    bool failed;
    std::uint32_t last_error;
  } faults[] = {{"5", true, 5}, {"0", false, 0}, {"nonsense", true, 0x80004005}};
  for (const auto& f : faults) {
    app.inject_fault("desktop.client_rect", f.text);
    CallOutcome got = d.get_client_rect(top, client);
    EXPECT_TRUE(got.zero) << f.text;
    EXPECT_EQ(got.failed(), f.failed) << f.text;
    EXPECT_EQ(got.last_error, f.last_error) << f.text;
    app.inject_fault("desktop.set_window_pos", f.text);
    got = d.set_window_pos_topmost(top, {1, 2, 3, 4});
    EXPECT_EQ(got.failed(), f.failed) << f.text;
    EXPECT_EQ(got.last_error, f.last_error) << f.text;
  }
  // The faults above are not cleared, so this call also needs the last one to be used up already.
  EXPECT_EQ(d.get_client_rect(0x7777, client).last_error, error_invalid_window_handle);
  EXPECT_EQ(system_error_text(error_invalid_window_handle), "Invalid window handle. (0x00000578)");

  // A launcher window is placed through the framework's window: moved, sized, shown and on
  // top, without the focus.
  WindowSpec spec;
  spec.label = "bar";
  spec.visible = false;
  spec.decorations = false;
  auto bar = app.build_window(spec);
  ASSERT_TRUE(bar);
  // Kept in a variable because the handle is tried again after the window is destroyed.
  WindowHandle bar_handle = (*bar)->state().handle;
  EXPECT_EQ(d.window_style(bar_handle), ws_popup);
  // Earlier calls may have moved the counter, so only the difference is compared.
  const int calls = d.set_window_pos_calls();
  EXPECT_FALSE(d.set_window_pos_topmost(bar_handle, {738, 883, 325, 37}).zero);
  WindowState s = (*bar)->state();
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_FALSE(s.focused);
  EXPECT_EQ((ScreenRect{s.x, s.y, s.width, s.height}), (ScreenRect{738, 883, 325, 37}));
  EXPECT_EQ(d.windows().front().handle, bar_handle);
  EXPECT_EQ(d.set_window_pos_calls(), calls + 1);
  EXPECT_TRUE(d.hide_window_async(bar_handle));
  EXPECT_FALSE((*bar)->state().visible);
  // Once the window is gone its handle is dead.
  (*bar)->destroy();
  CallOutcome dead = d.set_window_pos_topmost(bar_handle, {0, 0, 1, 1});
  EXPECT_TRUE(dead.failed());
  EXPECT_EQ(dead.last_error, error_invalid_window_handle);
  EXPECT_FALSE(d.hide_window_async(bar_handle));

  // The nearest monitor of a window off every screen is the closest one.
  app.set_monitors({Monitor{"A", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1080}}, 1.0},
                    Monitor{"B", {{1920, 0}, {1920, 1080}}, {{1920, 0}, {1920, 1080}}, 1.0}});
  DesktopWindow far;
  far.rect = {5000, 100, 200, 200};
  WindowHandle far_handle = d.add_window(far);
  // The window starts at x 5000, which is 1160 beyond B's right edge at 3840 and 3080 beyond A's
  // at 1920.
  EXPECT_EQ(d.nearest_monitor(far_handle)->name, "B");
  EXPECT_FALSE(d.nearest_monitor(0x7777));
}

TEST(DesktopModel, BridgeMembersForStyleAndParent) {
  DesktopWindow w;
  Paint paint;
  // The style 2147483648 is 0x80000000, one more than a signed 32-bit integer holds, so it must be
  // read and described as unsigned.
  auto members = json::parse(R"({"style":2147483648,"parent":65552})");
  ASSERT_TRUE(apply_window_members(*members, w, paint));
  EXPECT_EQ(w.style, ws_popup);
  EXPECT_EQ(w.parent, 65552);
  auto described = describe_desktop_window(w);
  EXPECT_EQ(*described.find("style"), json::Value(std::uint64_t{ws_popup}));
  EXPECT_EQ(*described.find("parent"), json::Value(std::int64_t{65552}));
  EXPECT_FALSE(apply_window_members(*json::parse(R"({"style":-1})"), w, paint));
}

}  // namespace
}  // namespace ubo::platform
