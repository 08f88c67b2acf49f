/*
 * Checks the parts of the typing bar that need no window, thread or shared state: reading a
 * rectangle from JSON, judging and printing it, scaling it onto a game's client area, and
 * recognising a full-screen game and the game's image name. The tests are tables of inputs and
 * expected results, independent of each other. Together they cover the steps from a rectangle
 * handed over by a page to a bar position on the screen.
 */
#include "desktop/typing_bar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ubo::desktop {
namespace {

// The object form takes its keys in any order and ignores unknown ones, while the array form goes
// by position and needs exactly six numbers. With several fields missing the first in declaration
// order is named: {"y", "w"} reports x. Errors are compared by their start because the rest of an
// "invalid type" message varies.
TEST(BoxRectReader, ObjectAndArrayFormsAndTheirErrors) {
  struct Case {
    std::string json;
    std::optional<BoxRect> rect;
    std::string error_start;
  };
  const BoxRect box{765, 1000, 390, 44, 1920, 1080};
  const Case cases[] = {
      {R"({"x":765,"y":1000,"w":390,"h":44,"uiW":1920,"uiH":1080})", box, ""},
      {R"({"uiH":1080,"x":765.0,"y":1000,"w":390,"h":44,"uiW":1920,"extra":true})", box, ""},
      {R"([765,1000,390,44,1920,1080])", box, ""},
      {R"({"x":765,"y":1000,"w":390,"h":44,"uiW":1920})", std::nullopt, "missing field `uiH`"},
      {R"({"y":1000,"w":390})", std::nullopt, "missing field `x`"},
      {R"({"x":"765","y":1000,"w":390,"h":44,"uiW":1920,"uiH":1080})", std::nullopt,
       "invalid type"},
      {R"([765,1000,390,44,1920])", std::nullopt,
       "invalid length 5, expected struct BoxRect with 6 elements"},
      {R"([765,1000,390,44,1920,1080,7])", std::nullopt,
       "invalid length 7, expected fewer elements in array"},
      {R"("rect")", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    auto got = json::decode_value<BoxRect>(*value);
    if (c.rect) {
      ASSERT_TRUE(got) << c.json << ": " << got.error();
      EXPECT_EQ(*got, *c.rect) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_TRUE(got.error().starts_with(c.error_start)) << c.json << ": " << got.error();
    }
  }
}

// Width, height and both UI sizes must be above 0, whereas x and y may be negative. NaN needs its
// own row: it compares false with any number, so a test written as w <= 0 would let it through.
TEST(BoxRect, ValidityAndDebugText) {
  EXPECT_TRUE(box_rect_usable({-5, -7, 1, 1, 1, 1}));
  const double nan = std::nan("");
  for (const BoxRect& r : {BoxRect{0, 0, 0, 44, 1920, 1080}, BoxRect{0, 0, 390, -1, 1920, 1080},
                           BoxRect{0, 0, 390, 44, 0, 1080}, BoxRect{0, 0, 390, 44, 1920, -0.5},
                           BoxRect{0, 0, nan, 44, 1920, 1080}})
    EXPECT_FALSE(box_rect_usable(r)) << box_rect_debug_text(r);
  EXPECT_EQ(box_rect_debug_text({765, 1000, 0, 44, 1920, 1080}),
            "BoxRect { x: 765.0, y: 1000.0, w: 0.0, h: 44.0, ui_w: 1920.0, ui_h: 1080.0 }");
  EXPECT_EQ(box_rect_debug_text({36.5, -0.25, 1e-7, 44, 1920, 1080}),
            "BoxRect { x: 36.5, y: -0.25, w: 1e-7, h: 44.0, ui_w: 1920.0, ui_h: 1080.0 }");
}

// With a scale of 1600 / 1920 the left edge is 765 * 0.8333 = 637.5, rounded to 638, plus 100 =
// 738. The top is 833.33, rounded to 833, plus 50 = 883. Halves round away from zero, values out
// of range stop at the 32-bit limits and NaN becomes 0.
TEST(TypingBarPlacement, TheWorkedExampleAndTheRounding) {
  EXPECT_EQ(place_typing_bar(100, 50, 1600, 900, {765, 1000, 390, 44, 1920, 1080}),
            (BarPlacement{738, 883, 325, 37}));
  const std::pair<double, std::int32_t> rounding[] = {{2.5, 3},
                                                      {-2.5, -3},
                                                      {2.4999999999999996, 2},
                                                      {0.5, 1},
                                                      {-0.5, -1},
                                                      {1e300, INT32_MAX},
                                                      {-1e300, INT32_MIN},
                                                      {std::nan(""), 0},
                                                      {2147483647.4, INT32_MAX},
                                                      {-2147483648.6, INT32_MIN}};
  for (const auto& [v, r] : rounding) EXPECT_EQ(round_to_i32(v), r) << v;
  // Width and height at least 1; the origin sum held to the 32-bit range.
  EXPECT_EQ(place_typing_bar(0, 0, 100, 100, {0, 0, 0.001, 0.001, 1920, 1080}).width, 1);
  EXPECT_EQ(place_typing_bar(INT32_MAX, INT32_MIN, 1920, 1080, {5, -5, 10, 10, 1920, 1080}),
            (BarPlacement{INT32_MAX, INT32_MIN, 10, 10}));
}

// ScreenEdges holds left, top, right and bottom, not a size. ws_caption consists of two bits, one
// of them ws_border, so both must be set for a caption; a test for any common bit would take the
// bordered game in the second row for a captioned one.
TEST(TypingBarFullScreen, CaptionStyleMonitorAndCoverage) {
  const ScreenEdges monitor{0, 0, 1920, 1080};
  struct Case {
    std::uint32_t style;
    std::optional<ScreenEdges> monitor;
    ScreenEdges client;
    bool fullscreen;
  };
  const Case cases[] = {
      {0, monitor, {0, 0, 1920, 1080}, true},
      {ws_border, monitor, {-8, -8, 1928, 1088}, true},
      {ws_caption, monitor, {0, 0, 1920, 1080}, false},
      {ws_caption | 0x10000000, monitor, {-100, -100, 3000, 3000}, false},
      {0, monitor, {0, 0, 1919, 1080}, false},
      {0, monitor, {1, 0, 1920, 1080}, false},
      {0, std::nullopt, {0, 0, 1920, 1080}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(game_is_fullscreen(c.style, c.monitor, c.client), c.fullscreen)
        << c.style << " " << c.client.right;
}

// The whole last path component must match, in either letter case and after either kind of slash.
TEST(TypingBarGame, Sims3ImageNames) {
  for (const char* image : {"C:\\Games\\Sims3\\Game\\Bin\\TS3W.exe", "/g/ts3.EXE", "TS3W.EXE"})
    EXPECT_TRUE(is_sims3_game_image(image)) << image;
  for (const char* image : {"/g/TS3W.exe.bak", "/g/TS3Wx.exe", "/g/TS3W.exe/", ""})
    EXPECT_FALSE(is_sims3_game_image(image)) << image;
}

}  // namespace
}  // namespace ubo::desktop
