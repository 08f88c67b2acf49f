/*
 * Exercises the path from picking a game's window to a JPEG data URL with a small brightness
 * signature. The standalone steps come first: looking up a game's spec, matching a window by image
 * path and title, and encoding a BGRA buffer. The capture tests then run the whole chain on a
 * simulated desktop, where the foreground window must match the game before its client area is
 * read and encoded. A result without a picture carries the reason "error", "blank" or
 * "not-foreground"; an empty reason marks success.
 */
#include "desktop/game_frame.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/json_record.h"
#include "base/temp_folder.h"
#include "desktop/desktop_fixture.h"
#include "platform/framework/image.h"
#include "platform/system/this_process.h"

namespace ubo::desktop {
namespace {

using testing::DesktopTest;
using testing::filled;
using testing::foreign_window;
using testing::painted;

// Lookup is by exact key: "Sims3" and "sims3 " both fail, so neither letter case nor a trailing
// blank is forgiven.
TEST(GameWindowSpec, KnownGamesOnly) {
  for (const char* game : {"sims3", "sims4", "terraria", "stardew", "minecraft", "dontstarve"})
    EXPECT_TRUE(game_window_spec(game)) << game;
  for (const char* game : {"bg3", "Sims3", "", "sims3 "})
    EXPECT_FALSE(game_window_spec(game)) << game;
}

class WindowMatchesGame : public ubo::testing::TempFolderTest {};

TEST_F(WindowMatchesGame, PrefixesTitleWordsAndTheMarkerFile) {
  const auto tml = dir_ / "tModLoader";
  std::filesystem::create_directories(tml / "dotnet");
  // The stream is a temporary, so the file is closed and written before any case looks for it.
  std::ofstream(tml / "tModLoader.dll") << "x";
  const auto bare = dir_ / "plain";
  std::filesystem::create_directories(bare / "dotnet");
  std::filesystem::create_directories(bare / "tModLoader.dll");  // a folder does not count
  const std::string with_marker = (tml / "dotnet" / "dotnet.exe").string();
  const std::string folder_marker = (bare / "dotnet" / "dotnet.exe").string();
  const std::string too_deep = (tml / "dotnet" / "bin" / "dotnet.exe").string();
  struct Case {
    std::string game, image, title;
    bool match;
  };
  // Title checks keep letter case: "tModLoader v2024" matches where "tmodloader" does not. Image
  // checks stand alone for the other kind of game: TS3W.exe passes with an empty title, while
  // TS3.exe does not.
  const Case cases[] = {
      {"sims3", "C:\\Games\\Sims3\\Game\\Bin\\TS3W.exe", "", true},
      {"sims3", "/games/TS3W.exe", "", true},
      {"sims3", "/games/TS3.exe", "", false},
      {"stardew", "/games/Stardew Valley.exe", "", true},
      {"sims4", "/games/TS4_DX9_x64.exe", "", true},
      {"terraria", "/x/dotnet.exe", "tModLoader v2024", true},
      {"terraria", "/x/dotnet.exe", "泰拉瑞亚", true},
      {"terraria", "/x/dotnet.exe", "tmodloader", false},
      {"terraria", with_marker, "Untitled", true},
      {"terraria", folder_marker, "Untitled", false},
      {"terraria", too_deep, "Untitled", false},
      {"terraria", "dotnet.exe", "Untitled", false},
      {"terraria", "/dotnet.exe", "Untitled", false},
      {"minecraft", "/usr/bin/javaw.exe", "Minecraft 1.20.1", true},
      {"minecraft", "/usr/bin/java", "minecraft", false},
      {"minecraft", "/usr/bin/java", "Eclipse", false},
      {"dontstarve", "/g/dontstarve_steam_x64.exe", "", true},
      {"dontstarve", "/g/", "", false},
  };
  // The spec is dereferenced unchecked, so each game in the table has to be one that
  // game_window_spec knows.
  for (const auto& c : cases)
    EXPECT_EQ(window_matches_game(*game_window_spec(c.game), c.image, c.title), c.match)
        << c.game << " " << c.image << " " << c.title;
}

std::vector<std::uint8_t> buffer_of(std::uint32_t w, std::uint32_t h, auto colour) {
  return testing::painted(w, h, colour).bgra;
}

// Grey pixels have a luma equal to their channel value, so halves of 0x000000 and 0x070707 span
// exactly 7 and 0x080808 makes it 8. The pair pins the threshold from both sides.
TEST(EncodeGameFrame, BlankTestOnTheSampledGrid) {
  // Luma spans of exactly 7 are blank, of 8 are not; only the 768 grid points count.
  auto flat = buffer_of(320, 240, [](auto, auto) { return 0x404040u; });
  EXPECT_EQ(encode_game_frame(flat, 320, 240, 320, 70).reason, "blank");
  auto span7 = buffer_of(320, 240, [](auto x, auto) { return x < 160 ? 0x000000u : 0x070707u; });
  EXPECT_EQ(encode_game_frame(span7, 320, 240, 320, 70).reason, "blank");
  auto span8 = buffer_of(320, 240, [](auto x, auto) { return x < 160 ? 0x000000u : 0x080808u; });
  EXPECT_EQ(encode_game_frame(span8, 320, 240, 320, 70).reason, "");
  // A bright pixel between the sample points is not seen.
  auto off_grid =
      buffer_of(320, 240, [](auto x, auto y) { return x == 0 && y == 0 ? 0xFFFFFFu : 0u; });
  EXPECT_EQ(encode_game_frame(off_grid, 320, 240, 320, 70).reason, "blank");
  // Too small a buffer, or an empty size.
  EXPECT_EQ(encode_game_frame(std::vector<std::uint8_t>(10), 320, 240, 320, 70).reason, "error");
  EXPECT_EQ(encode_game_frame(flat, 0, 240, 320, 70).reason, "error");
  GameFrame blank = encode_game_frame(flat, 320, 240, 320, 70);
  EXPECT_EQ(json::encode_compact(blank),
            "{\"frame\":null,\"width\":0,\"height\":0,\"reason\":\"blank\",\"sig\":\"\"}");
}

// Finds the first FF DB marker, which opens a JPEG quantisation table. Two length bytes and one
// table id byte follow the marker, so the first table entry sits at i + 5. Returns -1 if there is
// no such marker.
int dqt_first_luma_entry(const std::string& url) {
  // 23 is the length of "data:image/jpeg;base64,", and what follows it is the encoded file.
  auto file = base::base64_decode(url.substr(23));
  // Starting at 2 skips the two-byte start-of-image marker, and the bound keeps the read at i + 5
  // inside the file. The bytes are cast because a signed char would never equal 0xFF.
  for (std::size_t i = 2; i + 5 < file->size(); ++i)
    if (static_cast<unsigned char>((*file)[i]) == 0xFF &&
        static_cast<unsigned char>((*file)[i + 1]) == 0xDB)
      return static_cast<unsigned char>((*file)[i + 5]);
  return -1;
}

TEST(EncodeGameFrame, WidthAndQualityClamps) {
  // Stripes of strong contrast keep the pictures from being rejected as blank at any of the sizes
  // below.
  auto stripes = [](std::uint32_t w, std::uint32_t h) {
    return buffer_of(w, h, [](auto x, auto) { return (x / 7) % 2 ? 0xF0F0F0u : 0x101010u; });
  };
  struct Case {
    std::uint32_t w, h, requested, ow, oh;
  };
  // The requested width is held to 64..1920 and never enlarges the source: 1280 asked for 1920
  // stays 1280. Height follows in proportion, 100 * 1920 / 4000 = 48, but is at least 1: 10 * 64 /
  // 3000 would otherwise come to 0.
  const Case cases[] = {
      {1280, 720, 0, 64, 36},      {1280, 720, 1, 64, 36},       {1280, 720, 64, 64, 36},
      {4000, 100, 5000, 1920, 48}, {1280, 720, 1920, 1280, 720}, {2560, 1440, 768, 768, 432},
      {3000, 10, 64, 64, 1},
  };
  for (const auto& c : cases) {
    GameFrame f = encode_game_frame(stripes(c.w, c.h), c.w, c.h, c.requested, 70);
    EXPECT_EQ(f.reason, "") << c.w << "@" << c.requested;
    EXPECT_EQ(f.width, c.ow) << c.w << "@" << c.requested;
    EXPECT_EQ(f.height, c.oh) << c.w << "@" << c.requested;
    ASSERT_TRUE(f.frame);
    // 64 signature bytes make 22 base64 groups of four characters, the last one padded, hence 88.
    EXPECT_EQ(f.sig.size(), 88u);
    auto decoded = platform::decode_image(*base::base64_decode(f.frame->substr(23)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.ow);
  }
  // Quality 0 encodes at 30 (luma DC 16 * 5000 / 30 / 100 = 27), 100 at 95 (2), 70 at 70 (10).
  auto img = stripes(128, 64);
  EXPECT_EQ(dqt_first_luma_entry(*encode_game_frame(img, 128, 64, 128, 0).frame), 27);
  // Above 50 the table scale is 200 - 2 * quality: 95 gives 10 and 16 * 10 / 100 = 1.6 rounds to
  // 2; 70 gives 60 and 9.6 rounds to 10.
  EXPECT_EQ(dqt_first_luma_entry(*encode_game_frame(img, 128, 64, 128, 100).frame), 2);
  EXPECT_EQ(dqt_first_luma_entry(*encode_game_frame(img, 128, 64, 128, 70).frame), 10);
}

TEST(EncodeGameFrame, SignatureIsTheTruncatedLumaOfEightByEightCells) {
  // 16 x 8 scaled to 64 stays 16 x 8: each cell is 2 x 1 pixels.
  auto img = buffer_of(16, 8, [](std::uint32_t x, std::uint32_t y) {
    // The three channels get different values so that swapped channels or wrong weights change the
    // result. The largest v is 15 * 16 + 7 * 2 = 254, so the mask cuts nothing off.
    std::uint32_t v = (x * 16 + y * 2) & 0xFF;
    return v << 16 | ((255 - v) << 8) | (v / 2);
  });
  GameFrame f = encode_game_frame(img, 16, 8, 64, 70);
  ASSERT_EQ(f.reason, "");
  auto sig = base::base64_decode(f.sig);
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  for (std::uint32_t r = 0; r < 8; ++r)
    for (std::uint32_t c = 0; c < 8; ++c) {
      // Luma weighs red, green and blue 3, 6 and 1 out of 10, and a cell has two pixels, hence the
      // division by 20. For the first cell v is 0 and 16: 1530 + 1490 = 3020, and 3020 / 20 = 151.
      std::uint64_t sum = 0;
      for (std::uint32_t x = 2 * c; x < 2 * c + 2; ++x) {
        std::uint32_t v = (x * 16 + r * 2) & 0xFF;
        sum += 3 * v + 6 * (255 - v) + v / 2;
      }
      EXPECT_EQ(static_cast<unsigned char>((*sig)[r * 8 + c]), sum / 20) << r << "," << c;
    }
  // The scaled pixels average by truncation: blocks of 3 columns, two of them one brighter,
  // average to the darker value (rounding would give one more).
  auto blocks = buffer_of(192, 1, [](std::uint32_t x, std::uint32_t) {
    std::uint32_t base = (x / 3 / 2) % 2 ? 0xC0C0C0 : 0x202020;
    return x % 3 ? base + 0x010101 : base;
  });
  GameFrame g = encode_game_frame(blocks, 192, 1, 64, 95);
  ASSERT_EQ(g.reason, "");
  EXPECT_EQ(g.width, 64u);
  EXPECT_EQ(g.height, 1u);
  auto gs = base::base64_decode(g.sig);
  ASSERT_TRUE(gs);
  // Each cell: 4 scaled pixels of 0x20 and 4 of 0xC0; every cell row reads the one row.
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(static_cast<unsigned char>((*gs)[i]), (4 * 0x20 + 4 * 0xC0) / 8) << i;
}

// Adds a game window whose client area is smaller than the window, so that a capture of the wrong
// rectangle shows up in the size or the colours.
class GameFrameCapture : public DesktopTest {
 protected:
  platform::WindowHandle add_game(std::string image, std::string title, platform::Paint paint) {
    auto w = foreign_window(std::move(title), 4242, {0, 0, 1300, 760}, std::move(image));
    // The client area starts 10 pixels in and 30 down and measures 1280 x 720 inside the 1300 x
    // 760 window.
    w.client = platform::ScreenRect{10, 30, 1280, 720};
    return desktop().add_window(std::move(w), std::move(paint));
  }
  // Paints red left of and above the client area, and a checkerboard of 40-pixel squares
  // elsewhere. The client's first pixel, (10, 30), falls in square (0, 0) and is therefore dark
  // grey 0x20. The limit of 80 in the capture test leaves room for JPEG loss and still excludes
  // red.
  static platform::Paint pattern() {
    return painted(1300, 760, [](std::uint32_t x, std::uint32_t y) {
      return x >= 10 && y >= 30 ? ((x / 40 + y / 40) % 2 ? 0xE0E0E0u : 0x202020u) : 0xFF0000u;
    });
  }
};

TEST_F(GameFrameCapture, ForegroundGameClientAreaIsCaptured) {
  auto h = add_game("/games/Sims3/TS3W.exe", "The Sims 3", pattern());
  ASSERT_TRUE(desktop().set_foreground(h));
  GameFrame f = capture_game_frame(desktop(), "sims3", 640, 70);
  ASSERT_EQ(f.reason, "");
  EXPECT_EQ(f.width, 640u);
  EXPECT_EQ(f.height, 360u);
  auto decoded = platform::decode_image(*base::base64_decode(f.frame->substr(23)));
  ASSERT_TRUE(decoded);
  // The client area only: the red frame around it is not in the picture.
  EXPECT_LT(static_cast<unsigned char>(decoded->rgba[0]), 80);
  std::string text = json::encode_compact(f);
  EXPECT_TRUE(text.starts_with("{\"frame\":\"data:image/jpeg;base64,"));
  EXPECT_TRUE(text.ends_with(
      fmt::format(",\"width\":640,\"height\":360,\"reason\":\"\",\"sig\":\"{}\"}}", f.sig)));
}

TEST_F(GameFrameCapture, ReasonsWithoutAFrame) {
  auto game = add_game("/games/TS3W.exe", "The Sims 3", pattern());
  auto other =
      desktop().add_window(foreign_window("Browser", 5000, {0, 0, 800, 600}, "/usr/bin/browser"));
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string game, reason;
  };
  // The cases run in order on one desktop, so each builds on the state left before it. An injected
  // fault is used up by the capture that follows it; otherwise the "process not opened" fault
  // would turn the later "error" cases into "not-foreground".
  std::vector<Case> cases = {
      {"no spec", [&] { desktop().set_foreground(game); }, "bg3", "error"},
      {"other program", [&] { desktop().set_foreground(other); }, "sims3", "not-foreground"},
      {"minimised",
       [&] {
         // The game goes back to the front first, because the case before left the browser there
         // and would give the same reason for another cause. It stays in front for the cases after
         // this one.
         desktop().set_foreground(game);
         auto w = *desktop().window(game);
         w.iconic = true;
         desktop().set_window(game, w);
       },
       "sims3", "not-foreground"},
      {"restored", [&] { desktop().restore(game); }, "sims3", ""},
      {"process not opened", [&] { app_.inject_fault("desktop.open_process", "denied"); }, "sims3",
       "not-foreground"},
      {"image not read", [&] { app_.inject_fault("desktop.query_image", "denied"); }, "sims3",
       "not-foreground"},
      {"client area unread", [&] { app_.inject_fault("desktop.client_rect", "no"); }, "sims3",
       "error"},
      {"print window fails", [&] { app_.inject_fault("desktop.print_window", "no"); }, "sims3",
       "error"},
      {"no lines", [&] { app_.inject_fault("desktop.get_dibits", "no"); }, "sims3", "error"},
      {"blank", [&] { desktop().set_paint(game, filled(0)); }, "sims3", "blank"},
      {"gone", [&] { desktop().remove_window(game); }, "sims3", "not-foreground"},
  };
  for (const auto& c : cases) {
    c.arrange();
    GameFrame f = capture_game_frame(desktop(), c.game, 640, 70);
    EXPECT_EQ(f.reason, c.reason) << c.name;
    if (!c.reason.empty()) {
      // Comparing the whole value also proves that no size, picture or signature is left over
      // beside the reason.
      EXPECT_EQ(f, game_frame_without(c.reason)) << c.name;
    }
  }
  // The launcher's own window in front is not the game.
  auto main = app_.build_window(platform::WindowSpec{.label = "main"});
  ASSERT_TRUE(main);
  ASSERT_TRUE((*main)->set_focus());
  EXPECT_EQ(capture_game_frame(desktop(), "sims3", 640, 70).reason, "not-foreground");
}

}  // namespace
}  // namespace ubo::desktop
