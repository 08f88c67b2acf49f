#include "platform/desktop/desktop.h"

#include <gtest/gtest.h>

#include "platform/desktop/desktop_actions.h"
#include "platform/framework/app.h"
#include "platform/system/this_process.h"

namespace ubo::platform {
namespace {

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
  auto members = json::parse(
      R"({"title":"Video","pid":77,"image":"/opt/v","x":-5,"y":6,"width":300,"height":200,"client":{"x":0,"y":30},)"
      R"("topmost":true,"fill":"#102030"})");
  ASSERT_TRUE(apply_window_members(*members, w, paint));
  EXPECT_EQ(paint.fill, 0x102030u);
  EXPECT_EQ(w.client_rect(), (ScreenRect{0, 30, 300, 200}));
  WindowHandle video = d.add_window(w, paint);
  WindowHandle plain = d.add_window(DesktopWindow{});

  auto all = d.windows();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].handle, video);  // the topmost band first
  EXPECT_EQ(all[1].handle, plain);
  EXPECT_EQ(all[2].label, "main");
  EXPECT_EQ(all[2].pid, current_process_id());
  EXPECT_EQ(all[2].title, u"UBO");
  EXPECT_EQ(d.process_image(77), std::optional<std::string>("/opt/v"));
  EXPECT_EQ(d.client_rect(video), (ScreenRect{0, 0, 300, 200}));

  // Sent to the bottom, a topmost window loses its place in the band.
  ASSERT_TRUE(d.send_to_bottom(video));
  all = d.windows();
  EXPECT_EQ(all.back().handle, video);
  EXPECT_FALSE(all.back().topmost);
  // The launcher's window follows its framework state.
  ASSERT_TRUE((*main)->set_always_on_top(true));
  EXPECT_EQ(d.windows().front().label, "main");
  ASSERT_TRUE(d.set_foreground(plain));
  EXPECT_EQ(d.foreground(), plain);
  ASSERT_TRUE((*main)->set_focus());
  EXPECT_EQ(d.foreground(), (*main)->state().handle);

  Bitmap b = Desktop::make_bitmap(2, 1);
  ASSERT_TRUE(d.print_window(video, b, true));
  EXPECT_EQ(b.bgra[0], 0x30);
  EXPECT_EQ(b.bgra[2], 0x10);
  EXPECT_TRUE(d.remove_window(video));
  EXPECT_FALSE(d.is_window(video));
  EXPECT_FALSE(d.print_window(video, b, false));
  (*main)->destroy();
  EXPECT_EQ(d.windows().size(), 1u);

  for (const char* bad : {R"({"fill":"102030"})", R"({"visible":1})", R"({"x":1.5})", R"({"pid":-1})"}) {
    DesktopWindow w2;
    Paint p2;
    EXPECT_FALSE(apply_window_members(*json::parse(bad), w2, p2)) << bad;
  }
}

}  // namespace
}  // namespace ubo::platform
