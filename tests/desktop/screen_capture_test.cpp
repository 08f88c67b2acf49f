/*
 * Pins down screen capture from its arithmetic upwards: which source pixels an output pixel
 * averages, what size a picture shrinks to, how BGRA becomes RGB and then a JPEG data URL, and how
 * a source id is read. The later tests join these steps on a simulated desktop: a listing gives
 * ids and previews, starting with an id sets the target in a ScreenCaptureState, and a frame call
 * reads that state. JPEG output is checked both by parsing its markers and by decoding it back to
 * pixels. Faults injected by name make chosen desktop calls fail.
 */
#include "desktop/screen_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "base/base64.h"
#include "desktop/desktop_fixture.h"
#include "platform/framework/image.h"
#include "platform/system/this_process.h"

namespace ubo::desktop {
namespace {

using platform::ScreenRect;
using testing::DesktopTest;
using testing::filled;
using testing::foreign_window;
using testing::painted;

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Output index i covers the source from i * length / output up to (i + 1) * length / output in
// whole numbers, with the end raised to at least one past the start. For 5 into 2 the borders are
// 0, 2 and 5, so the last span takes the odd index. For 2 into 3 the first span would run from 0
// to 0 and is widened to {0, 1}; an empty span would have nothing to average.
TEST(BoxSpans, EveryOutputIndexAveragesAtLeastOneSourceIndex) {
  struct Case {
    std::uint64_t length, output;
    Spans spans;
  };
  const Case cases[] = {
      {4, 2, {{0, 2}, {2, 4}}},           {5, 2, {{0, 2}, {2, 5}}},
      {3, 3, {{0, 1}, {1, 2}, {2, 3}}},   {2, 3, {{0, 1}, {0, 1}, {1, 2}}},
      {10, 3, {{0, 3}, {3, 6}, {6, 10}}}, {1, 1, {{0, 1}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(box_spans(c.length, c.output), c.spans) << c.length << "->" << c.output;
  // Large lengths form their products in 64 bits.
  auto big = box_spans(std::uint64_t{1} << 40, 2);
  // The end of index 1 is 2 * 2^40 / 2. The product 2^41 cut to 32 bits would be 0.
  EXPECT_EQ(big[1].second, std::uint64_t{1} << 40);
}

// t is the wanted width. The height follows by the same ratio and is at least 1, and a wanted
// width above the source width leaves the picture at its own size. A wanted width of 0 stays 0 and
// gives 0 x 1, an image without pixels.
TEST(ScaledSize, SinglePrecisionHeightTruncatedAndNeverEnlarged) {
  struct Case {
    std::uint32_t w, h, t, ow, oh;
  };
  // The first row pins the arithmetic: the exact result is 240, so a change of type, or of the
  // order of dividing and multiplying, can move the height by one.
  const Case cases[] = {
      {368, 276, 320, 320, 239},  // 276 * (320 / 368) in single precision is 239.99998
      {1920, 1080, 8, 8, 4},      // 4.5 truncated
      {1920, 1080, 1280, 1280, 720}, {800, 600, 800, 800, 600},
      {800, 600, 5000, 800, 600},    {1000, 1, 10, 10, 1},  // 0.01 becomes 1
      {1920, 1080, 0, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scaled_size(c.w, c.h, c.t), std::make_pair(c.ow, c.oh))
        << c.w << "x" << c.h << "@" << c.t;
}

TEST(ScaleBgra, AveragesRoundHalvesUpAndSwapsToRgb) {
  // 2 x 1 pixels: red 1 and 2, green 10 and 20, blue 100 and 201 → 2 (1.5 up), 15, 151 (150.5 up).
  std::vector<std::uint8_t> bgra = {100, 10, 1, 0, 201, 20, 2, 0};
  auto out = scale_bgra(bgra, 2, 1, 1);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 1u);
  EXPECT_EQ(out->height, 1u);
  EXPECT_EQ(out->rgb, (std::vector<std::uint8_t>{2, 15, 151}));
  // At full width each span holds one pixel, so nothing is averaged and just the byte order
  // changes: 100, 10, 1 comes out as 1, 10, 100. The fourth source byte is dropped in both calls.
  auto same = scale_bgra(bgra, 2, 1, 2);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->rgb, (std::vector<std::uint8_t>{1, 10, 100, 2, 20, 201}));
}

// The standard luminance and chrominance tables in natural order, and the zig-zag order
// in which a file holds them.
constexpr std::array<int, 64> luminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> chrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Entry k is the place, row * 8 + column, of the k-th value in the file. Entry 2 is 8, the start
// of the second row.
constexpr std::array<int, 64> zigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Computes the expected table by the customary libjpeg scaling. Quality 10 gives scale 500, so 16
// becomes (16 * 500 + 50) / 100 = 80; quality 75 gives scale 50 and turns 16 into 8. At quality
// 100 the scale is 0 and the lower clamp lifts the entries to 1, since they serve as divisors. At
// quality 1 the upper clamp holds them to 255, the most a one-byte entry can store.
std::array<int, 64> scaled_table(const std::array<int, 64>& base, int quality) {
  // Clamping before the division keeps quality 0 from dividing by zero.
  quality = std::clamp(quality, 1, 100);
  int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::array<int, 64> out{};
  for (int i = 0; i < 64; ++i) out[i] = std::clamp((base[i] * scale + 50) / 100, 1, 255);
  return out;
}

// The samplings start at -1, which no byte of a file can give, so a file whose frame header was
// not found fails the comparison instead of matching by chance.
struct JpegFacts {
  std::vector<std::array<int, 64>> tables;  // natural order, by table id
  int luma_sampling = -1;                   // H << 4 | V of the first component
  int chroma_sampling = -1;
  int width = 0, height = 0;
};

// Walks the header segments and picks out what the tests compare. It reads the output of this
// encoder rather than JPEG files in general: it takes one-byte table entries, a baseline frame
// header and at least two components. Bytes are fetched through at(), so a read past the end
// throws.
JpegFacts read_markers(const std::string& file) {
  JpegFacts f;
  f.tables.resize(4);
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(file.at(i)); };
  // The first two bytes are the start-of-image marker, which carries no length.
  std::size_t at = 2;
  while (at + 4 <= file.size() && byte(at) == 0xFF) {
    int marker = byte(at + 1);
    // The length is big-endian and counts its own two bytes but not the marker, which is why a
    // segment ends at at + 2 + length.
    std::size_t length = byte(at + 2) << 8 | byte(at + 3);
    std::size_t body = at + 4;
    if (marker == 0xDB) {
      // One segment may hold several tables. A table is one byte with the id in its low half and
      // then 64 entries, 65 bytes together.
      for (std::size_t p = body; p < at + 2 + length; p += 65) {
        int id = byte(p) & 0x0F;
        for (int k = 0; k < 64; ++k) f.tables[id][zigzag[k]] = byte(p + 1 + k);
      }
    } else if (marker == 0xC0) {
      // The body begins with the sample precision, then height before width, then the component
      // count. A component takes three bytes, id, sampling and table number, so the first sampling
      // is at 7 and the second at 10.
      f.height = byte(body + 1) << 8 | byte(body + 2);
      f.width = byte(body + 3) << 8 | byte(body + 4);
      f.luma_sampling = byte(body + 7);
      f.chroma_sampling = byte(body + 10);
    } else if (marker == 0xDA) {
      // Compressed picture data follows the start of scan and has no segment lengths to step by.
      break;
    }
    at += 2 + length;
  }
  return f;
}

// Red grows with x and green with y, so the picture has detail in both directions. Dividing by w
// and h keeps the values below 255: for w = 40 the last column is 39 * 255 / 40 = 248.
RgbImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbImage img{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      img.rgb.push_back(static_cast<std::uint8_t>(x * 255 / w));
      img.rgb.push_back(static_cast<std::uint8_t>(y * 255 / h));
      img.rgb.push_back(128);
    }
  return img;
}

// Sampling 0x22 gives luma two samples for one of chroma both across and down; 0x11 keeps chroma
// at full resolution. The rows 89 and 90 hold the switch between them, and 0 and 200 show that
// qualities outside 1 to 100 are pulled to the nearer end.
TEST(EncodeJpeg, QuantisationFollowsTheQualityAndChromaIsSubsampledBelowNinety) {
  struct Case {
    int quality;    // as requested
    int effective;  // as the tables are scaled
    int sampling;   // of the luma component
  };
  const Case cases[] = {{0, 1, 0x22},   {1, 1, 0x22},     {10, 10, 0x22},
                        {50, 50, 0x22}, {75, 75, 0x22},   {89, 89, 0x22},
                        {90, 90, 0x11}, {100, 100, 0x11}, {200, 100, 0x11}};
  // 40 x 24 is no multiple of the 16 x 16 units that 0x22 works in, so the header must give the
  // true size and not a padded one.
  const RgbImage image = gradient(40, 24);
  for (const auto& c : cases) {
    auto file = encode_jpeg(image, static_cast<std::uint8_t>(std::min(c.quality, 255)));
    ASSERT_TRUE(file) << c.quality;
    JpegFacts facts = read_markers(*file);
    EXPECT_EQ(facts.tables[0], scaled_table(luminance, c.effective)) << c.quality;
    EXPECT_EQ(facts.tables[1], scaled_table(chrominance, c.effective)) << c.quality;
    EXPECT_EQ(facts.luma_sampling, c.sampling) << c.quality;
    EXPECT_EQ(facts.chroma_sampling, 0x11) << c.quality;
    EXPECT_EQ(facts.width, 40);
    EXPECT_EQ(facts.height, 24);
  }
}

TEST(EncodeJpeg, DecodesBackToThePictureAndRefusesAnEmptyImage) {
  RgbImage image{16, 8, {}};
  // A flat colour loses little to quantisation, which is why a tolerance of 4 is enough below.
  for (int i = 0; i < 16 * 8; ++i) image.rgb.insert(image.rgb.end(), {200, 40, 90});
  const std::string url = encode_jpeg_data_url(image, 95);
  ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));
  // 23 is the length of the prefix checked just above.
  auto file = base::base64_decode(url.substr(23));
  ASSERT_TRUE(file);
  auto decoded = platform::decode_image(*file);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 16u);
  EXPECT_EQ(decoded->height, 8u);
  EXPECT_NEAR(static_cast<unsigned char>(decoded->rgba[0]), 200, 4);
  EXPECT_NEAR(static_cast<unsigned char>(decoded->rgba[1]), 40, 4);
  EXPECT_NEAR(static_cast<unsigned char>(decoded->rgba[2]), 90, 4);

  // An image without pixels is answered with an empty string. In the second call the height of 4
  // does not help, as the width is 0.
  EXPECT_EQ(encode_jpeg_data_url(RgbImage{0, 0, {}}, 75), "");
  EXPECT_EQ(encode_jpeg_data_url(RgbImage{0, 4, {}}, 75), "");
}

// A window id takes one signed 64-bit decimal with nothing around it. The screen rows fit a reader
// that splits at commas, drops pieces that are not 32-bit integers and then wants exactly four.
// "word" is dropped and four numbers remain, while " 0" or 2147483648 is dropped and leaves three.
// Prefixes are case-sensitive.
TEST(ParseCaptureSourceId, StrictFormsAndTheirErrors) {
  struct Case {
    std::string id;
    // Empty marks an id that must be refused; the error text is then what gets compared.
    std::optional<CaptureTarget> target;
    std::string error;
  };
  auto window = [](std::int64_t h) { return CaptureTarget{CaptureTarget::Kind::window, h}; };
  auto screen = [](int x, int y, int w, int h) {
    return CaptureTarget{CaptureTarget::Kind::screen_area, 0, x, y, w, h};
  };
  const Case cases[] = {
      {"window:65552", window(65552), ""},
      {"window:+12", window(12), ""},
      {"window:-7", window(-7), ""},
      {"window:-9223372036854775808", window(INT64_MIN), ""},
      {"window:9223372036854775808", std::nullopt, "Invalid window handle"},
      {"window:", std::nullopt, "Invalid window handle"},
      {"window:-", std::nullopt, "Invalid window handle"},
      {"window: 12", std::nullopt, "Invalid window handle"},
      {"window:12 ", std::nullopt, "Invalid window handle"},
      {"window:12a", std::nullopt, "Invalid window handle"},
      {"window:abc", std::nullopt, "Invalid window handle"},
      {"screen:0,0,1920,1080", screen(0, 0, 1920, 1080), ""},
      {"screen:-1920,-200,1920,1080", screen(-1920, -200, 1920, 1080), ""},
      {"screen:0,0,word,1920,1080", screen(0, 0, 1920, 1080), ""},
      {"screen:0,0,1920", std::nullopt, "Invalid screen id"},
      {"screen:0,0,1920,1080,5", std::nullopt, "Invalid screen id"},
      {"screen:0, 0,1920,1080", std::nullopt, "Invalid screen id"},
      {"screen:0,0,1920,2147483648", std::nullopt, "Invalid screen id"},
      {"Window:1", std::nullopt, "Unknown source id: Window:1"},
      {"window1", std::nullopt, "Unknown source id: window1"},
      {"", std::nullopt, "Unknown source id: "},
  };
  for (const auto& c : cases) {
    auto got = parse_capture_source_id(c.id);
    if (c.target) {
      ASSERT_TRUE(got) << c.id << ": " << got.error();
      EXPECT_EQ(*got, *c.target) << c.id;
    } else {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error(), c.error) << c.id;
    }
  }
}

class ScreenCaptureTest : public DesktopTest {};

// A rejected window differs from an acceptable one in a single property, so if one turns up in the
// list it points at one condition of the filter.
TEST_F(ScreenCaptureTest, ListsMonitorsThenTheWindowsThatPassEveryTest) {
  const std::uint32_t own = platform::current_process_id();
  // The edit is applied before the window is added, and the handle is returned for building the
  // expected id.
  auto add = [&](std::string title, ScreenRect rect, auto change) {
    auto w = foreign_window(std::move(title), 900, rect);
    change(w);
    return desktop().add_window(std::move(w), filled(0x336699));
  };
  auto none = [](platform::DesktopWindow&) {};
  add("Own", {0, 0, 300, 300}, [&](auto& w) { w.pid = own; });
  add("Tool", {0, 0, 300, 300}, [](auto& w) { w.tool_window = true; });
  add("Disabled", {0, 0, 300, 300}, [](auto& w) { w.disabled = true; });
  add("Minimised", {0, 0, 300, 300}, [](auto& w) { w.iconic = true; });
  add("Hidden", {0, 0, 300, 300}, [](auto& w) { w.visible = false; });
  add("", {0, 0, 300, 300}, none);
  // 49 is one short of the smallest side that is listed; the 50 x 50 window below sits exactly on
  // the limit.
  add("Narrow", {0, 0, 49, 300}, none);
  add("Low", {0, 0, 300, 49}, none);
  auto smallest = add("Smallest", {10, 10, 50, 50}, none);
  // The unpaired surrogate has no UTF-8 form, so the title must come out with U+FFFD, the bytes EF
  // BF BD, in its place.
  auto surrogate = add("x", {0, 0, 400, 200}, [](auto& w) { w.title = u"A\xD800"; });
  auto player = add("Player", {-100, 20, 640, 360}, none);

  auto listed = screen_capture_list_sources(app_);
  ASSERT_TRUE(listed) << listed.error();
  // One monitor and three windows. The test has to stop here on a mismatch because the lines below
  // index four entries.
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].id, "screen:0,0,1920,1080");
  EXPECT_EQ((*listed)[0].title, "桌面");
  EXPECT_EQ((*listed)[0].kind, "screen");
  EXPECT_EQ((*listed)[0].width, 1920u);
  EXPECT_TRUE((*listed)[0].thumbnail.starts_with("data:image/jpeg;base64,"));
  // The window manager's order: the newest window on top.
  EXPECT_EQ((*listed)[1].id, fmt::format("window:{}", player));
  EXPECT_EQ((*listed)[1].title, "Player");
  // The whole width counts, though 100 columns of this window lie left of the monitor.
  EXPECT_EQ((*listed)[1].width, 640u);
  EXPECT_EQ((*listed)[1].height, 360u);
  EXPECT_EQ((*listed)[2].id, fmt::format("window:{}", surrogate));
  EXPECT_EQ((*listed)[2].title, "A\xEF\xBF\xBD");
  EXPECT_EQ((*listed)[3].id, fmt::format("window:{}", smallest));

  // The preview is at most 320 wide, of the window's own painting.
  auto file = base::base64_decode((*listed)[1].thumbnail.substr(23));
  ASSERT_TRUE(file);
  auto preview = platform::decode_image(*file);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->width, 320u);
  EXPECT_EQ(preview->height, 180u);
  // Blue is the third byte of an RGBA pixel and 0x99 in the fill 0x336699; with red and blue
  // swapped it would be 0x33.
  EXPECT_NEAR(static_cast<unsigned char>(preview->rgba[2]), 0x99, 4);

  // The two comparisons fix the order of the keys as well as their values. The thumbnail between
  // them is left out, as its bytes depend on the encoder.
  std::string text = json::encode_compact((*listed)[3]);
  EXPECT_TRUE(text.starts_with(fmt::format(
      "{{\"id\":\"window:{}\",\"title\":\"Smallest\",\"kind\":\"window\",\"thumbnail\":\"data:",
      smallest)));
  EXPECT_TRUE(text.ends_with(",\"width\":50,\"height\":50}"));
}

TEST_F(ScreenCaptureTest, TwoMonitorsAreNumberedAndAFailedPreviewKeepsItsEntry) {
  platform::Monitor left{"LEFT", {{-1920, -200}, {1920, 1080}}, {{-1920, -200}, {1920, 1040}}, 1.0};
  platform::Monitor right{"RIGHT", {{0, 0}, {2560, 1440}}, {{0, 0}, {2560, 1400}}, 1.0};
  app_.set_monitors({left, right});
  auto h = desktop().add_window(foreign_window("Video", 900, {0, 0, 200, 100}));
  // Three faults cover the three previews, two monitors and one window.
  app_.inject_fault("desktop.get_dibits", "no lines", 3);
  auto listed = screen_capture_list_sources(app_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "screen:-1920,-200,1920,1080");
  // With more than one monitor the titles are numbered from 1 in listing order, and the monitor's
  // own name is not used.
  EXPECT_EQ((*listed)[0].title, "显示器 1");
  EXPECT_EQ((*listed)[1].title, "显示器 2");
  EXPECT_EQ((*listed)[2].id, fmt::format("window:{}", h));
  for (const auto& s : *listed) EXPECT_EQ(s.thumbnail, "");
}

TEST_F(ScreenCaptureTest, EnumerationFailuresFailTheListing) {
  app_.inject_fault("desktop.enum_monitors", "no monitors");
  auto a = screen_capture_list_sources(app_);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "EnumDisplayMonitors: no monitors");
  // A fault given without a count is spent by one call, so this listing gets past the monitors and
  // fails at the windows.
  app_.inject_fault("desktop.enum_windows", "no windows");
  auto b = screen_capture_list_sources(app_);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "EnumWindows: no windows");
  // A monitor whose query fails is left out; one left is "桌面".
  app_.set_monitors(
      {platform::default_monitors()[0],
       platform::Monitor{"TWO", {{1920, 0}, {800, 600}}, {{1920, 0}, {800, 600}}, 1.0}});
  app_.inject_fault("desktop.monitor_info", "gone");
  auto c = screen_capture_list_sources(app_);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ((*c)[0].id, "screen:1920,0,800,600");
  EXPECT_EQ((*c)[0].title, "桌面");
}

// Turns a frame result back into pixels. No frame, an empty string and undecodable data all end as
// nullopt, so where a test must tell "nothing captured" from "captured but not encoded" it
// compares the raw result instead.
std::optional<platform::Image> frame_image(const std::optional<std::string>& url) {
  if (!url || !url->starts_with("data:image/jpeg;base64,")) return std::nullopt;
  auto file = base::base64_decode(url->substr(23));
  if (!file) return std::nullopt;
  auto img = platform::decode_image(*file);
  if (!img) return std::nullopt;
  return *img;
}

// The state belongs to the caller and carries the target from call to call. A frame call has three
// outcomes here: nullopt when nothing was captured, an empty string when the picture could not be
// encoded, and otherwise a data URL.
TEST_F(ScreenCaptureTest, FrameStatesOfTheTarget) {
  ScreenCaptureState state;
  auto h =
      desktop().add_window(foreign_window("Clip", 900, {100, 100, 400, 300}), filled(0xFF0000));
  // No target.
  EXPECT_EQ(screen_capture_frame(app_, state, 1280, 75), std::nullopt);
  ASSERT_TRUE(screen_capture_start(state, fmt::format("window:{}", h)));
  auto frame = frame_image(screen_capture_frame(app_, state, 1280, 75));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 400u);
  EXPECT_EQ(frame->height, 300u);
  EXPECT_GT(static_cast<unsigned char>(frame->rgba[0]), 240);
  auto small = frame_image(screen_capture_frame(app_, state, 8, 10));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 8u);
  // 300 * (8 / 400) = 6.
  EXPECT_EQ(small->height, 6u);
  // Width 0: the encoder refuses.
  EXPECT_EQ(screen_capture_frame(app_, state, 0, 75), std::optional<std::string>(""));
  // A failed start keeps the target.
  EXPECT_FALSE(screen_capture_start(state, "window:x"));
  EXPECT_TRUE(frame_image(screen_capture_frame(app_, state, 64, 75)));
  // GetWindowRect and GetDIBits failing: nothing captured.
  app_.inject_fault("desktop.window_rect", "gone");
  EXPECT_EQ(screen_capture_frame(app_, state, 64, 75), std::nullopt);
  app_.inject_fault("desktop.get_dibits", "none");
  EXPECT_EQ(screen_capture_frame(app_, state, 64, 75), std::nullopt);
  // The window gone.
  desktop().remove_window(h);
  // The state still names the removed window; a dead handle gives no frame.
  EXPECT_EQ(screen_capture_frame(app_, state, 64, 75), std::nullopt);
  // Stopped.
  screen_capture_stop(state);
  EXPECT_FALSE(state.target);
  EXPECT_EQ(screen_capture_frame(app_, state, 64, 75), std::nullopt);
}

TEST_F(ScreenCaptureTest, ScreenRectanglesCaptureWhatTheScreenShows) {
  platform::Monitor left{"LEFT", {{-1920, 0}, {1920, 1080}}, {{-1920, 0}, {1920, 1040}}, 1.0};
  platform::Monitor main{"MAIN", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0};
  app_.set_monitors({main, left});
  desktop().paint_monitor("LEFT", filled(0x00FF00));
  // A window of another program over part of the left monitor, and one kept out of captures.
  desktop().add_window(foreign_window("Over", 900, {-1920, 0, 960, 1080}), filled(0x0000FF));
  auto hidden = foreign_window("Hidden", 900, {-960, 0, 960, 1080});
  hidden.excluded = true;
  desktop().add_window(std::move(hidden), filled(0xFF0000));

  ScreenCaptureState state;
  ASSERT_TRUE(screen_capture_start(state, "screen:-1920,0,1920,1080"));
  // Quality 90 matters here: below it chroma is subsampled, and the blue and the green pixel would
  // share one colour sample and blend.
  auto frame = frame_image(screen_capture_frame(app_, state, 2, 90));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 2u);
  // 1080 * (2 / 1920) is 1.125, cut to 1. Each of the two pixels therefore averages one half of
  // the monitor, 960 x 1080.
  EXPECT_EQ(frame->height, 1u);
  EXPECT_GT(static_cast<unsigned char>(frame->rgba[2]), 200);  // blue on the left half
  EXPECT_GT(static_cast<unsigned char>(frame->rgba[5]), 200);  // green where the hidden one is
  // This is red of the second pixel. The excluded window is red, so a high value would mean that
  // it had been captured.
  EXPECT_LT(static_cast<unsigned char>(frame->rgba[4]), 60);

  // Starting accepts these ids because their form is right; it is the frame call that turns the
  // rectangle down. They cover a zero width, a negative height, a side of 40000 and an area that
  // does not fit 32 bits.
  for (const char* id : {"screen:0,0,0,1080", "screen:0,0,1920,-1", "screen:0,0,40000,10",
                         "screen:0,0,2147483647,2147483647"}) {
    ASSERT_TRUE(screen_capture_start(state, id));
    EXPECT_EQ(screen_capture_frame(app_, state, 64, 75), std::nullopt) << id;
  }
}

}  // namespace
}  // namespace ubo::desktop
